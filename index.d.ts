/// <reference types="node" />

export interface DecodeOptions {
  /** Decode big integers to their decimal text instead of `BigInt`. */
  bigintsAsStrings?: boolean | undefined;
}

export interface EncodeOptions {
  /** Wrap the term in the zlib-compressed term frame (tag 80). */
  compress?: boolean | undefined;
}

/**
 * Decodes one complete external term (version byte 131 first) from the bytes
 * the view covers: a Buffer, any typed array or a DataView.
 */
export function decode(input: ArrayBufferView, options?: DecodeOptions): unknown;
/** The same function as `decode`, under a second name. */
export function unpack(input: ArrayBufferView, options?: DecodeOptions): unknown;
/** Encodes one value as a complete external term. */
export function encode(value?: unknown, options?: EncodeOptions): Buffer;
/** The same function as `encode`, under a second name. */
export function pack(value?: unknown, options?: EncodeOptions): Buffer;

// No default export here: require('vantrel') is the object holding these
// four functions, and that object is also what `import vantrel from
// 'vantrel'` gives an ES module.
