// Dictations of one recording against a service, one after another, through
// the Node host library (which runs the scribelet sidecar) and through a
// plain fetch + FormData loop in this process, interleaved in rounds on the
// same machine; prints the time of each and their ratio.
//
//   node bench/node-host.mjs URL WAV [COUNT [ROUNDS]]
//
// SCRIBELET_BIN names the sidecar. COUNT dictations each way (default 1000),
// split into ROUNDS rounds (default 10); each round runs both loops, which
// goes first alternating, so that a drift of the machine's speed weighs on
// both alike. Both loops read the file for every dictation, as the sidecar
// does, and check every reply.
import { readFile } from "node:fs/promises";
import { dirname, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const { Scribelet } = await import(pathToFileURL(resolve(here, "../clients/node/dist/index.js")).href);

const [url, wavPath, countArg = "1000", roundsArg = "10"] = process.argv.slice(2);
const binary = process.env.SCRIBELET_BIN;
const count = Number(countArg);
const rounds = Number(roundsArg);
if (!url || !wavPath || !binary || !(count > 0) || !(rounds > 0) || count % rounds !== 0) {
  console.error(
    "usage: SCRIBELET_BIN=... node bench/node-host.mjs URL WAV [COUNT [ROUNDS]] (COUNT a multiple of ROUNDS)",
  );
  process.exit(2);
}
const perRound = count / rounds;
const warmUp = Math.min(50, perRound);

const scribelet = await Scribelet.start({ binary, apiUrl: url });
const viaLibrary = async () => (await scribelet.dictate({ wavPath })).cleanedText;
const viaFetch = async () => {
  const form = new FormData();
  form.append("file", new Blob([await readFile(wavPath)]), "recording.wav");
  const reply = await fetch(`${url}/dictate`, { method: "POST", body: form });
  if (reply.status !== 200) throw new Error(`fetch: the service answered ${reply.status}`);
  return (await reply.json()).cleaned_text;
};

/** Milliseconds for n dictations one after another; every reply must carry `expected`. */
async function timed(dictate, n, expected) {
  const start = performance.now();
  for (let i = 0; i < n; ++i) {
    const text = await dictate();
    if (text !== expected) throw new Error(`a reply of ${JSON.stringify(text)}, not ${JSON.stringify(expected)}`);
  }
  return performance.now() - start;
}

try {
  const expected = await viaLibrary();
  if ((await viaFetch()) !== expected) throw new Error("the library and fetch got different transcripts");
  await timed(viaLibrary, warmUp, expected);
  await timed(viaFetch, warmUp, expected);
  const total = { library: 0, fetch: 0 };
  const ratios = [];
  for (let round = 0; round < rounds; ++round) {
    const order = round % 2 === 0 ? ["library", "fetch"] : ["fetch", "library"];
    const ms = {};
    for (const way of order) ms[way] = await timed(way === "library" ? viaLibrary : viaFetch, perRound, expected);
    total.library += ms.library;
    total.fetch += ms.fetch;
    ratios.push(ms.library / ms.fetch);
  }
  ratios.sort((a, b) => a - b);
  const median = (ratios[(rounds - 1) >> 1] + ratios[rounds >> 1]) / 2;
  const ratio = total.library / total.fetch;
  console.log(`node ${process.version}, ${count} dictations each way in ${rounds} interleaved rounds`);
  console.log("| way | total | per dictation |");
  console.log("|---|---|---|");
  for (const way of ["library", "fetch"]) {
    const label = way === "library" ? "@scribelet/host (scribelet sidecar)" : "fetch + FormData";
    console.log(`| ${label} | ${total[way].toFixed(0)} ms | ${((total[way] / count) * 1000).toFixed(0)} µs |`);
  }
  console.log(
    `ratio library / fetch: ${ratio.toFixed(2)} (rounds: ${ratios[0].toFixed(2)}–${ratios.at(-1).toFixed(2)}, median ${median.toFixed(2)})`,
  );
  console.log(`library at most 0.4 × fetch: ${ratio <= 0.4 ? "met" : "missed"}`);
} finally {
  await scribelet.stop();
}
