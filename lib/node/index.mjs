import { createRequire } from 'node:module';

const node = createRequire(import.meta.url)('./index.js');

export const { startNode, Node, Mailbox, ErlangError, parseCall } = node;
export default node;
