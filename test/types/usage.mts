// Type-checked by test/types.test.js (tsc --noEmit): the ES module forms.
// Each line after a @ts-expect-error must fail to type-check.
import vantrel, { decode, encode, pack, unpack } from 'vantrel';
import * as namespace from 'vantrel';
import port, { createPort, frameTerm, readTerms, writeTerm } from 'vantrel/port';

const bytes: Buffer = encode([1, 2n ** 70n, 'x'], { compress: false });
const same: Buffer = vantrel.encode(vantrel.decode(bytes));
const again: unknown = namespace.unpack(pack(unpack(bytes)));
const text: unknown = decode(bytes, { bigintsAsStrings: true });
const framed: Buffer = port.frameTerm(text, { packet: 1 });
const terms: AsyncGenerator<unknown, void, undefined> = readTerms([framed], { packet: 1 });
await writeTerm(process.stdout, await terms.next(), { packet: 1 });
const p = createPort({ packet: 2, bigintsAsStrings: true, compress: true });
await p.send(frameTerm(null));
// The term values, from the default export and by name.
const ok = vantrel.atom('ok');
const reply: Buffer = encode(namespace.tuple(ok, new vantrel.Float(3)), { exact: true });
const back: unknown = decode(reply, { exact: true });

// @ts-expect-error vantrel has no such export
vantrel.serialize(1);
// @ts-expect-error decode needs its input
decode();
// @ts-expect-error packet is 1, 2 or 4
createPort({ packet: 8 });
// @ts-expect-error send returns a Promise, not a Buffer
const sent: Buffer = p.send(1);

// @ts-expect-error tuple items are read, not called
namespace.tuple(1)[0]();

void [same, again, sent, back];

// vantrel/node as an ES module.
import nodeModule, { startNode, parseCall } from 'vantrel/node';
const hidden = await startNode({ name: 'js@localhost', cookie: 'secret', output: null });
const inbox = hidden.register('inbox');
const first = parseCall(await inbox.receive({ timeout: 10 }));
const sameStart: typeof startNode = nodeModule.startNode;
// @ts-expect-error the logger takes one message
await startNode({ name: 'js@localhost', logger: 42 });
void [first, sameStart];
