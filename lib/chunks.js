'use strict';
// Text made of many small pieces, joined in bounded steps: joining a
// growing text with += or one huge join over millions of pieces costs far
// more memory than the text itself.

// The size of the chunks the printers hand out, in UTF-16 code units.
const CHUNK_SIZE = 1 << 16;
const PIECES_PER_JOIN = 4096;

class TextBuilder {
  constructor() {
    this.joined = [];
    this.pieces = [];
    this.length = 0;
  }

  add(text) {
    this.pieces.push(text);
    this.length += text.length;
    if (this.pieces.length === PIECES_PER_JOIN) {
      this.joined.push(this.pieces.join(''));
      this.pieces = [];
    }
  }

  // A chunk of output is ready to go.
  get full() { return this.length >= CHUNK_SIZE; }

  // The text so far; the builder starts empty again.
  take() {
    this.joined.push(this.pieces.join(''));
    const text = this.joined.length === 1 ? this.joined[0] : this.joined.join('');
    this.joined = [];
    this.pieces = [];
    this.length = 0;
    return text;
  }
}

// The text of a generator of chunks, whole.
const joinChunks = (chunks) => {
  const text = new TextBuilder();
  for (const chunk of chunks) text.add(chunk);
  return text.take();
};

module.exports = { CHUNK_SIZE, TextBuilder, joinChunks };
