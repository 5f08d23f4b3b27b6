// Type-checked by test/types.test.js (tsc --noEmit): the CommonJS forms.
// Each line after a @ts-expect-error must fail to type-check.
import vantrel = require('vantrel');
import { decode, encode, pack, unpack } from 'vantrel';
import type { DecodeOptions, EncodeOptions } from 'vantrel';
import port = require('vantrel/port');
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
createPort({ input: undefined, output: undefined, packet: undefined });

// @ts-expect-error the CommonJS exports object has no default property
vantrel.default.decode(bytes);
// @ts-expect-error decode takes bytes, not text
decode('83610a');
// @ts-expect-error decode takes a view of the bytes, not the ArrayBuffer itself
decode(bytes.buffer);
// @ts-expect-error an option is a boolean
decode(bytes, { bigintsAsStrings: 'yes' });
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
const readOptions: ReadTermsOptions = { packet: 1, bigintsAsStrings: true };
const writeOptions: WriteTermOptions = { packet: 4, compress: true };
async function serve(): Promise<void> {
  for await (const term of readTerms(process.stdin, readOptions)) {
    await writeTerm(process.stdout, term, writeOptions);
  }
  for await (const term of readTerms([framed, new Uint8Array(0)])) void term;
  const portOptions: PortOptions = { input: process.stdin, output: process.stdout, packet: 4 };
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

void [compressed, nothing, fromView, notANumber];
