import { describe, expect, it } from "vitest";
import {
  formatBytes,
  formatTimeLeft,
  observeTransfer,
  readTransfer,
  transferText,
  type Transfer,
} from "./transfer";

describe("sizes and times as the status line writes them", () => {
  it.each([
    [0, "0 B"],
    [999, "999 B"],
    [1000, "1.0 kB"],
    [54_249_000, "54.2 MB"],
    [99_940_000, "99.9 MB"],
    [99_960_000, "100 MB"], // one decimal only below 100, after rounding
    [412_000_000, "412 MB"],
    [999_600_000, "1.0 GB"], // rounding carries into the next unit
    [1_100_000_000, "1.1 GB"],
    [20_000_000_000_000, "20.0 TB"],
  ])("%d bytes: %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it.each([
    [0, "0 s left"],
    [11.2, "12 s left"],
    [59.4, "1 min left"],
    [60, "1 min left"],
    [61, "2 min left"],
    [3599, "1 h left"],
    [3600, "1 h left"],
    [3700, "1 h 2 min left"],
    [86_400, "24 h left"],
    [86_401, "more than a day left"],
  ])("%d seconds: %s", (seconds, text) => {
    expect(formatTimeLeft(seconds)).toBe(text);
  });
});

const MB = 1_000_000;

// A host that sends `rate` bytes per second, handed over to the page every
// `every` ms (with an optional lag pattern), read by the page every second.
function steadyRun(options: {
  rate: number;
  total: number;
  every: number;
  jitter?: (n: number) => number;
  seconds: number;
}) {
  const { rate, total, every, jitter = () => 0, seconds } = options;
  const readings: { at: number; received: number; transfer: Transfer }[] = [];
  let transfer: Transfer | null = null;
  let nextRead = 1000;
  for (let n = 1, at = every; at <= seconds * 1000; n += 1, at = n * every) {
    // What arrived by `at`, handed over a little late.
    const handed = at + jitter(n);
    while (nextRead <= handed && transfer !== null) {
      transfer = readTransfer(transfer, nextRead);
      readings.push({ at: nextRead, received: transfer.received, transfer });
      nextRead += 1000;
    }
    transfer = observeTransfer(
      transfer,
      Math.min(total, (rate * at) / 1000),
      total,
      "Downloading v1.0.0…",
      handed,
    );
  }
  return readings;
}

describe("speed and time left", () => {
  it.each([
    ["events every 50 ms", 50, () => 0],
    ["events every 400 ms", 400, () => 0],
    ["batches handed over late by up to 300 ms", 100, (n: number) => (n * 7919) % 300],
  ])(
    "against a steady host (%s): nothing for 2 s, then within 20 %% and never rising 10 %%",
    (_, every, jitter) => {
      const rate = 20 * MB;
      const total = 1200 * MB;
      const readings = steadyRun({ rate, total, every, jitter, seconds: 50 });
      let previous: number | null = null;
      const start = every + jitter(1);
      for (const { at, transfer } of readings) {
        const { reading } = transfer;
        if (at - start < 2000) {
          expect(reading.kind).toBe("settling");
          expect(transferText(transfer)).not.toMatch(/\/s/);
          continue;
        }
        if (reading.kind !== "flowing" || reading.secondsLeft === null)
          throw new Error(`no reading at ${at}`);
        const truth = (total - (rate * at) / 1000) / rate;
        if (at >= 3000) {
          expect(Math.abs(reading.secondsLeft - truth)).toBeLessThanOrEqual(0.2 * truth);
          expect(Math.abs(reading.bytesPerSecond - rate)).toBeLessThanOrEqual(0.2 * rate);
        }
        if (previous !== null) expect(reading.secondsLeft).toBeLessThanOrEqual(previous * 1.1);
        previous = reading.secondsLeft;
      }
      expect(readings.length).toBeGreaterThanOrEqual(49);
    },
  );

  it("writes received of total, the speed and the time left", () => {
    let transfer = observeTransfer(null, 0, 1100 * MB, "Downloading v1.0.0…", 0);
    for (let at = 100; at <= 7600; at += 100)
      transfer = observeTransfer(
        transfer,
        (at / 1000) * 54.2 * MB,
        1100 * MB,
        "Downloading v1.0.0…",
        at,
      );
    expect(transferText(transfer)).toBe("412 MB of 1.1 GB · 54.2 MB/s · 13 s left");

    // The next archive, or the same one fetched again, starts afresh: nothing to say yet.
    const next = observeTransfer(transfer, 1 * MB, 20 * MB, "Downloading v1.0.1…", 7700);
    const again = observeTransfer(transfer, 1 * MB, 1100 * MB, "Downloading v1.0.0…", 7700);
    for (const fresh of [next, again]) {
      expect(fresh.reading).toEqual({ kind: "settling" });
      expect(readTransfer(fresh, 9600).reading.kind).toBe("settling");
    }
    expect(transferText(next)).toBe("1.0 MB of 20.0 MB");
  });

  it("is stalled after 5 s without a byte, and flows again with the next ones", () => {
    let transfer = observeTransfer(null, 0, 100 * MB, "v", 0);
    for (let at = 100; at <= 3000; at += 100)
      transfer = observeTransfer(transfer, at * 1000, 100 * MB, "v", at);
    // Events that bring no byte do not count as progress.
    transfer = observeTransfer(transfer, 3 * MB, 100 * MB, "v", 6000);
    expect(readTransfer(transfer, 7999).reading.kind).toBe("flowing");
    transfer = readTransfer(transfer, 8000);
    expect(transferText(transfer)).toBe("3.0 MB of 100 MB · Stalled");
    transfer = observeTransfer(transfer, 3.1 * MB, 100 * MB, "v", 9000);
    expect(transfer.reading.kind).toBe("flowing");
  });

  it("gives no time without a total, and more than a day for a slow host", () => {
    let unsized = observeTransfer(null, 0, 0, "v", 0);
    let slow = observeTransfer(null, 0, 1_000_000_000 * MB, "v", 0);
    for (let at = 100; at <= 4000; at += 100) {
      unsized = observeTransfer(unsized, at * 1000, 0, "v", at);
      slow = observeTransfer(slow, at * 1000, 1_000_000_000 * MB, "v", at);
    }
    expect(transferText(unsized)).toBe("4.0 MB · 1.0 MB/s");
    expect(transferText(slow)).toBe("4.0 MB of 1.0 PB · 1.0 MB/s · more than a day left");
  });

  it("lets the time left rise by at most 10 % a second when the host slows", () => {
    let transfer = observeTransfer(null, 0, 1000 * MB, "v", 0);
    let received = 0;
    let previous = Infinity;
    for (let at = 100; at <= 30_000; at += 100) {
      received += at <= 5000 ? 1 * MB : 0.1 * MB; // 10 MB/s, then 1 MB/s
      transfer = observeTransfer(transfer, received, 1000 * MB, "v", at);
      if (at % 1000 !== 0 || at < 3000) continue;
      const { reading } = transfer;
      if (reading.kind !== "flowing" || reading.secondsLeft === null) throw new Error("no time");
      if (previous !== Infinity) expect(reading.secondsLeft).toBeLessThanOrEqual(previous * 1.1);
      previous = reading.secondsLeft;
    }
    // It has caught up with the slower host by now: about 925 s left.
    expect(previous).toBeGreaterThan(900);
  });
});
