'use strict';
// Names as a program gives them: of nodes, of registered processes, and of
// where a message goes.
const os = require('node:os');
const { atom, Atom, Tuple, Pid, Reference } = require('../index.js');
const { isNodeName } = require('./handshake');
const { formatTerm } = require('./format');

/** "alive@host" of `name`; with no "@", the host is this machine's short host name. */
function fullName(name) {
  if (typeof name !== 'string' && !(name instanceof Atom)) {
    throw new TypeError('startNode needs a name, such as "js@localhost"');
  }
  const text = String(name);
  const full = text.includes('@') ? text : `${text}@${os.hostname().split('.')[0]}`;
  if (!isNodeName(full)) {
    throw new TypeError(`"${text}" is not a node name: letters, digits, _ and - before the @, a host after it`);
  }
  return full;
}

const toAtom = (name, what) => {
  if (name instanceof Atom) return name;
  if (typeof name === 'string') return atom(name);
  throw new TypeError(`${what} must be a string or an atom, got ${formatTerm(name)}`);
};

function nodeNameOf(node) {
  if (node instanceof Atom) return node.name;
  if (typeof node !== 'string') throw new TypeError(`a node name must be a string or an atom, got ${formatTerm(node)}`);
  return fullName(node);
}

/** A destination as { to: Pid | Atom | Reference, node: name of its node }. */
function destination(to, localNode) {
  if (to instanceof Pid || to instanceof Reference) return { to, node: to.node.name };
  if ((Array.isArray(to) || to instanceof Tuple) && to.length === 2) {
    return { to: toAtom(to[0], 'a registered name'), node: nodeNameOf(to[1]) };
  }
  if (typeof to === 'string' || to instanceof Atom) return { to: toAtom(to), node: localNode };
  throw new TypeError(`cannot send to ${formatTerm(to)}: give a Pid, [name, node] or a local name`);
}

module.exports = { fullName, toAtom, nodeNameOf, destination };
