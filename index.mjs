import { createRequire } from 'node:module';

const native = createRequire(import.meta.url)('./index.js');

export const { decode, unpack, encode, pack } = native;
export default native;
