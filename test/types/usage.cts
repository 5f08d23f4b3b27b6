// Type-checked by test/types.test.js (tsc --noEmit): the CommonJS forms.
// Each line after a @ts-expect-error must fail to type-check.
import vantrel = require('vantrel');
import { decode, encode, encodeInto, pack, packInto, unpack, charlist, text } from 'vantrel';
import type { DecodeOptions, EncodeOptions } from 'vantrel';
import port = require('vantrel/port');
import { format, parse, compare, equals } from 'vantrel/erlang';
import { createPort, frameTerm, readTerms, writeTerm } from 'vantrel/port';
import type { PacketSize, Port, PortOptions, ReadTermsOptions, WriteTermOptions } from 'vantrel/port';

const bytes: Buffer = encode({ id: 42, tags: ['a', 'b'] });
const compressed: Buffer = vantrel.pack([1, 'x'], { compress: true });
const nothing: Buffer = encode();
const value: unknown = decode(bytes);
const fromView: unknown = unpack(new Uint8Array(bytes), { bigintsAsStrings: true });
decode(new DataView(bytes.buffer, bytes.byteOffset, bytes.length));
const options: DecodeOptions = { bigintsAsStrings: false };
const encodeOptions: EncodeOptions = {};
decode(bytes, options);
encode(value, encodeOptions);
pack(undefined, undefined);
// An option set to undefined is read as absent.
encode(1, { compress: undefined });
decode(bytes, { bigintsAsStrings: undefined });
decode(bytes, { exact: true, compressed: false });
// The exact mapping's decode is a Term; an Erlang string, a list of codes.
const exactTerm: Term = decode(bytes, { exact: true });
const erlangString: number[] = charlist('héllo');
const back: string = text(erlangString);
void [exactTerm, back];
const erlangText: string = format(exactTerm);
const parsed: Term = parse(erlangText);
const order: -1 | 0 | 1 = compare(parsed, 1);
const same: boolean = equals(parsed, exactTerm);
void [order, same];
createPort({ input: undefined, output: undefined, packet: undefined });

const written: number = encodeInto({ ok: true }, Buffer.alloc(64), 4, { compress: false });
packInto(1, new Uint8Array(8));
// @ts-expect-error encodeInto writes into bytes, not an array of numbers
encodeInto(1, [0, 0, 0]);
// @ts-expect-error encodeInto returns the count, not a Buffer
const notABuffer: Buffer = encodeInto(1, Buffer.alloc(8));

// @ts-expect-error the CommonJS exports object has no default property
vantrel.default.decode(bytes);
// @ts-expect-error decode takes bytes, not text
decode('83610a');
// @ts-expect-error decode takes a view of the bytes, not the ArrayBuffer itself
decode(bytes.buffer);
// @ts-expect-error an option is a boolean
decode(bytes, { bigintsAsStrings: 'yes' });
// @ts-expect-error compressed is a boolean too
decode(bytes, { compressed: 0 });
// @ts-expect-error null is not an options object (it throws TypeError)
encode(1, null);
// @ts-expect-error there is no such option
encode(1, { level: 9 });
// @ts-expect-error compress is a boolean
encode(1, { compress: 1 });
// @ts-expect-error the decoded value is unknown until checked
const notANumber: number = decode(bytes);

const packet: PacketSize = 2;
const framed: Buffer = port.frameTerm({ ok: 1 }, { packet, compress: false });
const readOptions: ReadTermsOptions = { packet: 1, bigintsAsStrings: true, maxFrameSize: 255 };
const writeOptions: WriteTermOptions = { packet: 4, compress: true };
async function serve(): Promise<void> {
  for await (const term of readTerms(process.stdin, readOptions)) {
    await writeTerm(process.stdout, term, writeOptions);
  }
  for await (const term of readTerms([framed, new Uint8Array(0)])) void term;
  const portOptions: PortOptions = { input: process.stdin, output: process.stdout, packet: 4, maxFrameSize: 1 << 20 };
  const p: Port = createPort(portOptions);
  for await (const request of p) await p.send(request);
  await createPort().send(frameTerm(1));
}
void serve;

// @ts-expect-error packet is 1, 2 or 4
frameTerm(1, { packet: 3 });
// @ts-expect-error readTerms needs a stream or an iterable of byte chunks
readTerms(42);
// @ts-expect-error an iterable of text is not an iterable of bytes
readTerms(['83', '61']);
// @ts-expect-error output is a writable stream
createPort({ output: 'stdout' });
// @ts-expect-error the CommonJS exports object has no default property
port.default.createPort();

// The exact mapping and the term values.
import { atom, tuple, Atom, Tuple, Pid, Port as PortTerm, Reference, ExportFun, LocalFun, BitString,
  ImproperList, Float, TermMap } from 'vantrel';
import type { Term } from 'vantrel';
const ok: Atom = atom('ok');
const pair = tuple(ok, 3);
const [first, second]: [Atom, number] = [pair[0], pair[1]];
const isTuple: boolean = pair instanceof Tuple && Array.isArray(pair) && pair.length === 2;
const node = atom('n@host');
const pid = new Pid(node, 1, 0, 3);
const sameProcess: boolean = pid.equals(new Pid(pid.node, pid.id, pid.serial, pid.creation));
const ref = new Reference(node, 3, [1, 2, 3]);
const wideIds: readonly number[] = ref.ids;
const portTerm = new PortTerm(node, 2n ** 40n, 1);
const fun = new ExportFun(atom('lists'), atom('map'), 2);
const local = new LocalFun({ module: atom('m'), arity: 0, uniq: new Uint8Array(16), index: 0, oldIndex: 0,
  oldUniq: 0, pid, free: [1] });
const bits = new BitString(Buffer.from([224]), 3);
const improper = new ImproperList([1, 2], ok);
const whole = new Float(10);
const asNumber: number = +whole;
const terms: Term[] = [ok, pair, pid, ref, portTerm, fun, local, bits, improper, whole, Buffer.from('x'),
  1, 2n, true, null, [ok], { key: ok }, new Map<unknown, Term>([[1, ok]])];
encode(terms, { exact: true });
const byValue = new TermMap([[pair, ok]]);
const found: Atom | undefined = byValue.get(tuple(atom('ok'), 3));
const asMap: Map<Term, Atom> = byValue;
terms.push(byValue);
// @ts-expect-error a TermMap's keys are terms
byValue.set(Symbol('key'), ok);
const exactValue: unknown = decode(encode(pair), { exact: true, bigintsAsStrings: false });
createPort({ exact: true, compress: true });
frameTerm(pair, { exact: true });
readTerms(process.stdin, { exact: true });

// @ts-expect-error exact is a boolean
decode(bytes, { exact: 1 });
// @ts-expect-error atoms are made by atom()
new Atom();
// @ts-expect-error a pid's node is an atom, not a string
new Pid('n@host', 1, 0, 3);
// @ts-expect-error an atom's name cannot be changed
ok.name = 'error';
// @ts-expect-error a local fun needs its module's uniq
new LocalFun({ module: atom('m'), arity: 0, index: 0, oldIndex: 0, oldUniq: 0, pid, free: [] });

void [compressed, nothing, fromView, notANumber, written, notABuffer, first, second, isTuple, sameProcess, wideIds, asNumber,
  exactValue];

// vantrel/node: a hidden node, its mailboxes, calls and rpc.
import nodeModule = require('vantrel/node');
import { startNode, parseCall, ErlangError, Mailbox, Node } from 'vantrel/node';
import type { NodeOptions, Destination, ReceiveOptions, CallOptions, GenCall, GenServer, RegisteredName, NodeStats } from 'vantrel/node';
async function cluster(): Promise<void> {
  const nodeOptions: NodeOptions = { name: 'js@localhost', cookie: 'secret', host: '127.0.0.1', port: 0,
    tickTime: 60000, handshakeTimeout: 7000, maxPacketSize: 1 << 20, distHeader: false,
    maxFragmentedMessages: 64, maxLinks: 100, maxProcesses: 100, highWaterMark: 1 << 16, maxUnsent: 1 << 24, maxOutput: 4096,
    logger: (line: string) => console.error(line), output: null };
  const n: Node = await startNode(nodeOptions);
  const secure: NodeOptions = { name: 'tls@localhost', tls: { key: 'k', cert: 'c', ca: 'ca' } };
  void secure;
  // @ts-expect-error tls needs a key and a certificate
  void ({ name: 'x', tls: { ca: 'ca' } } satisfies NodeOptions);
  const box: Mailbox = n.register('echo');
  const anonymous: Mailbox = n.process();
  const name: string | undefined = box.name;
  const where: RegisteredName = ['echo', 'e1@localhost'];
  const to: Destination = where;
  if (!n.send(to, ok)) await n.drained('e1@localhost');
  const below: boolean = n.send(box.pid, pair);
  n.on('drain', (peer: string) => console.error(peer));
  const stats: NodeStats = n.stats();
  const unsent: number = stats.connections[0].unsent + stats.limitHits.maxUnsent + box.queueLength;
  const served: Promise<unknown> = anonymous.serve(async (m) => m);
  const server: GenServer = { state: 0, call(request: number) { return request + 1; }, cast() {}, info() {} };
  void n.register('counter').serve(server);
  anonymous.send('echo', 1);
  const receiveOptions: ReceiveOptions = { timeout: 1000, match: (m) => m === ok };
  const message: Term = await box.receive(receiveOptions);
  const pidMessage: Pid = await box.receive<Pid>();
  for await (const each of box) {
    const call: GenCall | null = parseCall(each);
    if (call) box.reply(call.from, call.request);
  }
  const mref: Reference = box.monitor(['echo', atom('e1@localhost')]);
  box.demonitor(mref);
  box.link(pid);
  box.unlink(pid);
  box.exit(pid, atom('kill'));
  const linked: Pid[] = box.links;
  box.close(atom('shutdown'));
  const callOptions: CallOptions = { timeout: 5000 };
  const reply: unknown = await n.call(['echo', n.name], ok, callOptions);
  try {
    await n.rpc('e1@localhost', 'lists', atom('reverse'), [[1, 2, 3]], { timeout: Infinity });
  } catch (error) {
    if (error instanceof ErlangError) void [error.reason, error.class];
  }
  n.expose('calc', {
    add: (a: number, b: number) => a + b,
    async whoami(this: Mailbox) { return this.pid; },
    fail() { throw new ErlangError(atom('badarg'), { class: 'exit' }); },
  });
  const taken: boolean = n.unexpose(atom('calc'));
  // @ts-expect-error an ErlangError's class is error, exit or throw
  void new ErlangError(ok, { class: 'panic' });
  n.on('nodedown', (peer: string, reason: string) => console.error(peer, reason));
  n.once('nodeup', (peer: string) => console.error(peer));
  await n.connect('e1@localhost');
  const peers: string[] = n.nodes();
  const creation: number = n.creation + n.port;
  await n.stop();
  void [name, message, reply, peers, creation, linked, nodeModule.startNode, below, unsent, served, taken, pidMessage];

  // @ts-expect-error a node needs a name
  await startNode({ cookie: 'secret' });
  // @ts-expect-error send does not return a Promise: it never waits
  await n.send(box.pid, 1).then(() => 1);
  // @ts-expect-error serve takes a function
  anonymous.serve('handler');
  // @ts-expect-error a mailbox is made by register or process
  new Mailbox();
  // @ts-expect-error a node is made by startNode
  new Node();
  // @ts-expect-error rpc args are a list
  await n.rpc('e1@localhost', 'erlang', 'node', 'x');
  // @ts-expect-error distHeader is a boolean
  await startNode({ name: 'x@y', distHeader: 'yes' });
}
void cluster;
