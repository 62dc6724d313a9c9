// Splitting a byte stream into lines of any length. Runs anywhere (Node, a
// browser, a webview): no Node module is used.

/**
 * Collects chunks of a byte stream and hands over each complete line, decoded
 * as UTF-8, without its line feed (and a carriage return before it). A line
 * may span any number of chunks and be of any size: the pieces are kept
 * until its line feed arrives and joined once.
 */
export class LineSplitter {
  private pieces: Uint8Array[] = [];
  private pending = 0;
  private readonly decoder = new TextDecoder("utf-8");

  constructor(private readonly onLine: (line: string) => void) {}

  push(chunk: Uint8Array): void {
    let from = 0;
    for (;;) {
      const lf = chunk.indexOf(0x0a, from);
      if (lf < 0) break;
      this.emit(chunk.subarray(from, lf));
      from = lf + 1;
    }
    if (from < chunk.length) {
      // Keep a copy: the caller may reuse its buffer.
      this.pieces.push(chunk.slice(from));
      this.pending += chunk.length - from;
    }
  }

  /** Hands over the bytes after the last line feed, if any, as a last line. */
  end(): void {
    if (this.pending > 0) this.emit(new Uint8Array(0));
  }

  private emit(tail: Uint8Array): void {
    let bytes = tail;
    if (this.pending > 0) {
      bytes = new Uint8Array(this.pending + tail.length);
      let at = 0;
      for (const piece of this.pieces) {
        bytes.set(piece, at);
        at += piece.length;
      }
      bytes.set(tail, at);
      this.pieces = [];
      this.pending = 0;
    }
    let end = bytes.length;
    if (end > 0 && bytes[end - 1] === 0x0d) --end;
    this.onLine(this.decoder.decode(bytes.subarray(0, end)));
  }
}

/** The number of bytes that text takes as UTF-8 (lone surrogates count 3, as U+FFFD). */
export function utf8Length(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; ++i) {
    const c = text.charCodeAt(i);
    if (c < 0x80) {
      n += 1;
    } else if (c < 0x800) {
      n += 2;
    } else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const d = text.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) {
        n += 4;
        ++i;
      } else {
        n += 3;
      }
    } else {
      n += 3;
    }
  }
  return n;
}
