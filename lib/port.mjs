import { createRequire } from 'node:module';

const port = createRequire(import.meta.url)('./port.js');

export const { readTerms, writeTerm, frameTerm, createPort } = port;
export default port;
