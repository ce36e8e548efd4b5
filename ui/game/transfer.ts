// What the status line says about the archive being fetched: bytes received
// of the total, the speed and the time left. All of it comes from the
// progress events and the page's clock: each reading notes when it was made.

/** How far back the speed looks: a rolling window over the newest samples. */
export const SPEED_WINDOW_MS = 5000;
/** No speed or time left before a transfer has run this long. */
export const SETTLING_MS = 2000;
/** A transfer that received nothing for this long is stalled. */
export const STALL_MS = 5000;
/** The time left may grow by at most this factor per second between readings. */
const MAX_RISE_PER_SECOND = 1.1;
const DAY_SECONDS = 24 * 60 * 60;

interface Sample {
  at: number;
  received: number;
}

export interface Transfer {
  /** The message of the archive's events; a new one starts a new transfer. */
  key: string;
  startedAt: number;
  /** Samples of the last window, oldest first, and the one just before it. */
  samples: Sample[];
  received: number;
  total: number;
  lastByteAt: number;
  /** The time left last shown, and when, for the bound on its rise. */
  shownSecondsLeft: number | null;
  shownAt: number;
  reading: TransferReading;
}

export type TransferReading =
  | { kind: "settling" }
  | { kind: "stalled" }
  | { kind: "flowing"; bytesPerSecond: number; secondsLeft: number | null };

/**
 * The transfer after an event of an archive download at time `at`. Each
 * archive's counters start again with the next one, so a new message or a
 * count that went back starts a new transfer.
 */
export function observeTransfer(
  transfer: Transfer | null,
  received: number,
  total: number,
  key: string,
  at: number,
): Transfer {
  if (transfer === null || transfer.key !== key || received < transfer.received) {
    const fresh: Transfer = {
      key,
      startedAt: at,
      samples: [{ at, received }],
      received,
      total,
      lastByteAt: at,
      shownSecondsLeft: null,
      shownAt: at,
      reading: { kind: "settling" },
    };
    return fresh;
  }
  const grew = received > transfer.received;
  const samples = [...transfer.samples, { at, received }];
  // Keep one sample at or before the window's start, so that the window is
  // always spanned in full once the transfer is that old.
  while (samples.length > 2 && (samples[1] as Sample).at <= at - SPEED_WINDOW_MS) samples.shift();
  return readTransfer(
    {
      ...transfer,
      samples,
      received,
      total,
      lastByteAt: grew ? at : transfer.lastByteAt,
    },
    at,
  );
}

/** The transfer as read at time `now`, with or without a new event. */
export function readTransfer(transfer: Transfer, now: number): Transfer {
  const reading = (kind: "settling" | "stalled"): Transfer => ({
    ...transfer,
    shownSecondsLeft: null,
    shownAt: now,
    reading: { kind },
  });
  if (now - transfer.lastByteAt >= STALL_MS) return reading("stalled");
  if (now - transfer.startedAt < SETTLING_MS) return reading("settling");

  const first = transfer.samples[0] as Sample;
  const last = transfer.samples[transfer.samples.length - 1] as Sample;
  const span = last.at - first.at;
  if (span <= 0 || last.received <= first.received) return reading("settling");
  const bytesPerSecond = ((last.received - first.received) * 1000) / span;

  let secondsLeft: number | null = null;
  if (transfer.total > transfer.received) {
    // Counted from the newest sample: the time since it has passed already.
    const sinceLast = (now - last.at) / 1000;
    secondsLeft = Math.max(0, (transfer.total - transfer.received) / bytesPerSecond - sinceLast);
    if (transfer.shownSecondsLeft !== null) {
      const elapsed = Math.max(0, (now - transfer.shownAt) / 1000);
      const ceiling = transfer.shownSecondsLeft * MAX_RISE_PER_SECOND ** elapsed;
      secondsLeft = Math.min(secondsLeft, ceiling);
    }
  } else if (transfer.total > 0) {
    secondsLeft = 0;
  }
  return {
    ...transfer,
    shownSecondsLeft: secondsLeft,
    shownAt: now,
    reading: { kind: "flowing", bytesPerSecond, secondsLeft },
  };
}

const UNITS = ["B", "kB", "MB", "GB", "TB", "PB"];

/** A count of bytes in decimal units: one decimal below 100 ("54.2 MB"), none above ("412 MB"). */
export function formatBytes(bytes: number): string {
  if (!(bytes >= 1000)) return `${Math.max(0, Math.round(bytes))} B`;
  let unit = 0;
  let value = bytes;
  while (value >= 1000 && unit < UNITS.length - 1) {
    value /= 1000;
    unit += 1;
  }
  // Rounding may carry into the next unit (999.96 kB is 1.0 MB).
  let text = value < 99.95 ? value.toFixed(1) : value.toFixed(0);
  if (Number(text) >= 1000 && unit < UNITS.length - 1) {
    unit += 1;
    text = (value / 1000).toFixed(1);
  }
  return `${text} ${UNITS[unit]}`;
}

/** The time left, coarser as it grows: "12 s", "4 min", "2 h 5 min", "more than a day". */
export function formatTimeLeft(seconds: number): string {
  if (seconds > DAY_SECONDS) return "more than a day left";
  const whole = Math.ceil(seconds);
  if (whole < 60) return `${whole} s left`;
  const minutes = Math.ceil(seconds / 60);
  if (minutes < 60) return `${minutes} min left`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest === 0 ? `${hours} h left` : `${hours} h ${rest} min left`;
}

/** "412 MB of 1.1 GB", or the bytes alone when the total is not known. */
export function formatReceived(received: number, total: number): string {
  return total > 0
    ? `${formatBytes(received)} of ${formatBytes(total)}`
    : `${formatBytes(received)}`;
}

/** The status line of a download: "412 MB of 1.1 GB · 54.2 MB/s · 12 s left". */
export function transferText(transfer: Transfer): string {
  const parts = [formatReceived(transfer.received, transfer.total)];
  const { reading } = transfer;
  if (reading.kind === "stalled") parts.push("Stalled");
  if (reading.kind === "flowing") {
    parts.push(`${formatBytes(reading.bytesPerSecond)}/s`);
    if (reading.secondsLeft !== null) parts.push(formatTimeLeft(reading.secondsLeft));
  }
  return parts.join(" · ");
}
