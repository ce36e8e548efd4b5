import { describe, expect, it } from "vitest";
import type { ProgressPayload } from "../bridge";
import { gameReducer, initialGameState, queueProgress, type GameState } from "./gameState";

const chunk = (n: number): ProgressPayload => ({
  phase: n % 2 ? "downloading" : "extracting",
  progress: n,
  total: 10,
  message: `step ${n}`,
});
const done: ProgressPayload = { phase: "done", progress: 0, total: 0, message: "Update complete" };

const downloading: GameState = {
  ...initialGameState,
  phase: "downloading",
  priorPhase: "update_available",
  localVersion: "1.0.0",
  latestVersion: "1.0.2",
};

describe("a batch of progress events", () => {
  it.each([
    ["chunks only", [chunk(1), chunk(2), chunk(3)], 1],
    ["chunks, done", [chunk(1), chunk(2), done], 2],
    ["done, then a new download's chunks", [chunk(1), done, chunk(4), chunk(5)], 3],
    ["two dones", [done, done], 2],
  ])("%s: folded, it ends where applying each in turn ends", (_, events, kept) => {
    const queue: ProgressPayload[] = [];
    for (const event of events) queueProgress(queue, event);
    expect(queue).toHaveLength(kept);

    const oneByOne = events.reduce(
      (state, event) => gameReducer(state, { type: "progress", payloads: [event], at: 0 }),
      downloading,
    );
    expect(gameReducer(downloading, { type: "progress", payloads: queue, at: 0 })).toEqual(
      oneByOne,
    );
  });
});
