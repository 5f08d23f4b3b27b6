/// <reference types="node" />

export interface DecodeOptions {
  /** Decode big integers to their decimal text instead of `BigInt`. */
  bigintsAsStrings?: boolean | undefined;
  /** The mapping that keeps every term: see `Term` and docs/mapping.md. */
  exact?: boolean | undefined;
  /**
   * `false`: refuse a compressed term (tag 80) at any level, throwing
   * "Compressed term refused", as Erlang refuses them in distribution
   * messages. `true` or absent: read them.
   */
  compressed?: boolean | undefined;
}

export interface EncodeOptions {
  /** Wrap the term in the zlib-compressed term frame (tag 80). */
  compress?: boolean | undefined;
  /** The mapping that keeps every term: see `Term` and docs/mapping.md. */
  exact?: boolean | undefined;
}

/** An atom; equal atoms are the same object (`atom('ok') === atom('ok')`). */
export class Atom {
  private constructor();
  readonly name: string;
  toString(): string;
  toJSON(): string;
}
/** The atom of that name (at most 255 characters). */
export function atom(name: string): Atom;

/** A tuple: an array, with Tuple.prototype. */
export class Tuple<T = unknown> extends Array<T> {}
/** The tuple of these items. */
export function tuple<T extends unknown[]>(...items: T): Tuple<T[number]> & T;

/** A process identifier. */
export class Pid {
  constructor(node: Atom, id: number, serial: number, creation: number);
  readonly node: Atom;
  readonly id: number;
  readonly serial: number;
  readonly creation: number;
  equals(other: unknown): boolean;
}

/** A port; an id past 2^53 - 1 is a BigInt. */
export class Port {
  constructor(node: Atom, id: number | bigint, creation: number);
  readonly node: Atom;
  readonly id: number | bigint;
  readonly creation: number;
  equals(other: unknown): boolean;
}

/** A reference: its node, creation and up to five 32-bit id words. */
export class Reference {
  constructor(node: Atom, creation: number, ids: readonly number[]);
  readonly node: Atom;
  readonly creation: number;
  readonly ids: readonly number[];
  equals(other: unknown): boolean;
}

/** An exported fun, `fun Module:Function/Arity`. */
export class ExportFun {
  constructor(module: Atom, fn: Atom, arity: number);
  readonly module: Atom;
  readonly function: Atom;
  readonly arity: number;
}

export interface LocalFunFields {
  module: Atom;
  arity: number;
  /** The 16-byte MD5 of the module. */
  uniq: Uint8Array;
  index: number;
  oldIndex: number;
  oldUniq: number;
  pid: Pid;
  /** The values the fun closed over. */
  free: readonly unknown[];
}
/** A fun defined in a module (NEW_FUN_EXT). */
export class LocalFun {
  constructor(fields: LocalFunFields);
  readonly module: Atom;
  readonly arity: number;
  readonly uniq: Buffer;
  readonly index: number;
  readonly oldIndex: number;
  readonly oldUniq: number;
  readonly pid: Pid;
  readonly free: readonly unknown[];
}

/** The first `bitLength` bits of `data`, which end within its last byte. */
export class BitString {
  constructor(data: Uint8Array, bitLength: number);
  readonly data: Buffer;
  readonly bitLength: number;
}

/** `[...items | tail]`: at least one item, and a tail that is not a list. */
export class ImproperList {
  constructor(items: readonly unknown[], tail: unknown);
  readonly items: readonly unknown[];
  readonly tail: unknown;
}

/** A float whose value is a whole number (10.0 rather than the integer 10). */
export class Float {
  constructor(value: number);
  readonly value: number;
  valueOf(): number;
  toJSON(): number;
}

/**
 * A Map whose keys are found by the term they are, as Erlang's `=:=`
 * compares them: `get(tuple(1, 2))` finds the entry of any tuple `{1, 2}`,
 * `'name'` and `Buffer.from('name')` are one key, `1` and `new Float(1)`
 * two. `get`, `has`, `set` and `delete` cost O(1) expected, besides reading
 * the key; a key is read when it is set, so change no key a map holds.
 * The exact mapping decodes maps whose keys are not all atoms to one, and
 * encodes it as a map.
 */
export class TermMap<V = Term> extends Map<Term, V> {
  constructor(entries?: Iterable<readonly [Term, V]> | null);
}

/**
 * What `decode(bytes, { exact: true })` returns, and what `encode` writes
 * as exactly that term: numbers, BigInts, booleans, null (the atom nil),
 * Buffers (binaries), arrays (proper lists), plain objects (maps whose keys
 * are all atoms), TermMaps (other maps; a Map encodes as a map too), and
 * the classes above.
 */
export type Term = number | bigint | boolean | null | Buffer | Atom | Tuple | Pid | Port |
  Reference | ExportFun | LocalFun | BitString | ImproperList | Float | Term[] |
  { [key: string]: Term } | TermMap | Map<unknown, Term>;

/**
 * Decodes one complete external term (version byte 131 first) from the bytes
 * the view covers: a Buffer, any typed array or a DataView. An Error
 * thrown for a fault in the bytes has `offset`, the byte where it was
 * found (docs/errors.md).
 */
export function decode(input: ArrayBufferView, options: DecodeOptions & { exact: true }): Term;
export function decode(input: ArrayBufferView, options?: DecodeOptions): unknown;
/** The same function as `decode`, under a second name. */
export function unpack(input: ArrayBufferView, options: DecodeOptions & { exact: true }): Term;
export function unpack(input: ArrayBufferView, options?: DecodeOptions): unknown;

/** The Erlang string (a list of character codes) of a JavaScript string; a lone surrogate throws. */
export function charlist(text: string): number[];
/** The JavaScript string of an Erlang string; a list that holds anything but character codes throws. */
export function text(list: readonly number[]): string;
/**
 * Encodes one value as a complete external term. An Error thrown for a
 * value that cannot be written (a symbol, a function, too deep) has
 * `path`, where in the value it is, such as `.a[1]` (docs/errors.md).
 */
export function encode(value?: unknown, options?: EncodeOptions): Buffer;
/** The same function as `encode`, under a second name. */
export function pack(value?: unknown, options?: EncodeOptions): Buffer;
/**
 * Encodes one value as a complete external term into `target` from
 * `offset` (default 0) and returns the number of bytes written. A target
 * too small for the term throws a RangeError naming the size needed, and
 * nothing is written.
 */
export function encodeInto(value: unknown, target: Uint8Array, offset?: number,
  options?: EncodeOptions): number;
/** The same function as `encodeInto`, under a second name. */
export function packInto(value: unknown, target: Uint8Array, offset?: number,
  options?: EncodeOptions): number;

// No default export here: require('vantrel') is the object holding these
// functions and classes, and that object is also what `import vantrel from
// 'vantrel'` gives an ES module.
