// Splitting a byte stream into lines. Runs anywhere (Node, a browser, a
// webview): no Node module is used.

export interface LineSplitterOptions {
  /**
   * The longest line taken, in bytes without its line feed (default: no
   * limit). A longer line is dropped, `onOverlong` is called once, and
   * nothing more is handed over.
   */
  maxLineBytes?: number;
  onOverlong?: (bytes: number) => void;
}

/**
 * Collects chunks of a byte stream and hands over each complete line, decoded
 * as UTF-8, without its line feed (and a carriage return before it). A line
 * may span any number of chunks: the pieces are copied (the caller may reuse
 * its buffer) and joined once its line feed arrives.
 */
export class LineSplitter {
  private pieces: Uint8Array[] = [];
  private pending = 0;
  private overlong = false;
  private readonly decoder = new TextDecoder("utf-8");
  private readonly maxLineBytes: number;

  constructor(
    private readonly onLine: (line: string) => void,
    private readonly options: LineSplitterOptions = {},
  ) {
    this.maxLineBytes = options?.maxLineBytes ?? Infinity;
  }

  push(chunk: Uint8Array): void {
    if (this.overlong) return;
    let from = 0;
    for (;;) {
      const lf = chunk.indexOf(0x0a, from);
      if (lf < 0) break;
      if (!this.emit(chunk.subarray(from, lf))) return;
      from = lf + 1;
    }
    if (from < chunk.length) {
      this.pending += chunk.length - from;
      if (this.pending > this.maxLineBytes) return this.giveUp(this.pending);
      // A copy: Buffer's slice() is a view into memory the caller may reuse.
      this.pieces.push(Uint8Array.prototype.slice.call(chunk, from));
    }
  }

  /** Hands over the bytes after the last line feed, if any, as a last line. */
  end(): void {
    if (this.pending > 0 && !this.overlong) this.emit(new Uint8Array(0));
  }

  /** False once a line was too long. */
  private emit(tail: Uint8Array): boolean {
    let bytes = tail;
    if (this.pending + tail.length > this.maxLineBytes) {
      // A carriage return before the line feed does not count.
      const cr = tail.length > 0 && tail[tail.length - 1] === 0x0d ? 1 : 0;
      if (this.pending + tail.length - cr > this.maxLineBytes) {
        this.giveUp(this.pending + tail.length - cr);
        return false;
      }
    }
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
    return true;
  }

  private giveUp(bytes: number): void {
    this.overlong = true;
    this.pieces = [];
    this.pending = 0;
    this.options?.onOverlong?.(bytes);
  }
}
