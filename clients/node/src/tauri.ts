// @scribelet/host for a Tauri app: the sidecar started through the shell
// plugin's Command. Nothing here needs Node; the plugin is not imported
// either: the app passes its own Command in.

import { describeThrown } from "./errors.js";
import { LineSplitter } from "./lines.js";
import { maxOutputLineBytes, type ExitInfo, type SpawnSidecar, type Transport } from "./transport.js";

export * from "./core.js";

/** The part of the shell plugin's output emitter that is used. */
export interface TauriOutputEmitter {
  on(event: "data", listener: (data: string | Uint8Array | number[]) => void): unknown;
}

/** The part of the shell plugin's `Child` that is used. */
export interface TauriChild {
  pid: number;
  write(data: string | Uint8Array | number[]): Promise<void>;
  kill(): Promise<void>;
}

/** The part of the shell plugin's `Command` that is used. */
export interface TauriCommand {
  stdout: TauriOutputEmitter;
  stderr: TauriOutputEmitter;
  on(event: "close", listener: (payload: { code: number | null; signal: number | null }) => void): unknown;
  on(event: "error", listener: (error: string) => void): unknown;
  spawn(): Promise<TauriChild>;
}

/**
 * A transport over the shell plugin's sidecar Command. `makeCommand` is
 * called for every (re)start with the variables to add to the environment:
 *
 *   tauriTransport((env) => Command.sidecar("binaries/scribelet", [], { env, encoding: "raw" }))
 *
 * With `encoding: "raw"` the output arrives as chunks and is split into
 * lines here; in the default text mode each event is one line already.
 * `Child` cannot close the sidecar's input, so stop() waits for the answer
 * in hand and then kills the process.
 */
export function tauriTransport(makeCommand: (env: Record<string, string>) => TauriCommand): SpawnSidecar {
  return (env, handlers) => {
    const command = makeCommand(env);
    let overlong: string | undefined;
    const out = lineSink(handlers.line, (bytes) => {
      overlong = `a line of standard output longer than ${maxOutputLineBytes} bytes (${bytes} so far); ended it`;
      void Promise.resolve(transport.kill(true)).catch((e: unknown) =>
        handlers.warning(`could not end it after an overlong line: ${describeThrown(e)}`),
      );
    });
    const err = lineSink(handlers.stderr, () =>
      handlers.warning(
        `a line of standard error longer than ${maxOutputLineBytes} bytes; the rest of standard error is dropped`,
      ),
    );
    let ended = false;
    const finish = (code: number | null, signal: number | null, error?: string, neverStarted = false) => {
      if (ended) return;
      ended = true;
      out.end();
      err.end();
      const info: ExitInfo = error ? { code, signal, error } : { code, signal };
      if (neverStarted) info.startFailure = "spawn-failed";
      handlers.exit(info);
    };
    command.stdout.on("data", out.push);
    command.stderr.on("data", err.push);
    command.on("close", (payload) => finish(payload?.code ?? null, payload?.signal ?? null, overlong));
    command.on("error", (error) => handlers.warning(`shell plugin: ${error}`));
    // Writes and kills wait for the child, in order; each returns the
    // plugin's promise, which rejects when the app lacks the permission.
    const spawned = command.spawn();
    spawned.then(
      (c) => (transport.pid = c.pid),
      (e: unknown) => finish(null, null, `cannot start the sidecar: ${describeThrown(e)}`, true),
    );
    const transport: { -readonly [K in keyof Transport]: Transport[K] } = {
      pid: undefined,
      write: (line) => spawned.then((c) => c.write(line + "\n")),
      // The plugin knows one way to end a child.
      kill: () => spawned.then((c) => c.kill()),
    };
    return transport;
  };
}

/** Takes either whole lines (text mode) or chunks of bytes (raw mode). */
function lineSink(onLine: (line: string) => void, onOverlong: (bytes: number) => void) {
  let dead = false;
  const splitter = new LineSplitter(onLine, {
    maxLineBytes: maxOutputLineBytes,
    onOverlong: (bytes) => {
      dead = true;
      onOverlong(bytes);
    },
  });
  return {
    push: (data: string | Uint8Array | number[]) => {
      if (dead) return;
      if (typeof data === "string") {
        // A string's length in UTF-16 units is at most its UTF-8 length.
        if (data.length > maxOutputLineBytes) {
          dead = true;
          onOverlong(data.length);
          return;
        }
        // One line, with or without its line ending.
        onLine(data.replace(/\r?\n$/, "").replace(/\r$/, ""));
      } else {
        splitter.push(data instanceof Uint8Array ? data : Uint8Array.from(data));
      }
    },
    end: () => splitter.end(),
  };
}
