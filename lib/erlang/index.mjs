import { createRequire } from 'node:module';

const erlang = createRequire(import.meta.url)('./index.js');

export const { format, parse, compare, equals, ErlangFormError } = erlang;
export default erlang;
