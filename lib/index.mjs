import { createRequire } from 'node:module';

const native = createRequire(import.meta.url)('./index.js');

export const {
  decode, unpack, encode, pack, encodeInto, packInto, atom, tuple, Atom, Tuple, Pid, Port, Reference, ExportFun,
  LocalFun, BitString, ImproperList, Float, TermMap, charlist, text,
} = native;
export default native;
