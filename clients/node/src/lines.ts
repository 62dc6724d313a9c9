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
