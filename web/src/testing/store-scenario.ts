// Plays one store action against a recording bridge and checks the commands
// it sent, the state keys it left and its result.
import { expect } from 'vitest';
import type { AppState, AppStateData } from '../store/app-store';
import { initialState, useAppStore } from '../store/app-store';
import { installBridge, type Handler } from './fake-bridge';

export const settle = () => new Promise((r) => setTimeout(r, 0));
export const state = () => useAppStore.getState();

export function reset(over: Partial<AppStateData> = {}) {
  useAppStore.setState({ ...initialState, ...over });
}

function pick(keys: string[]) {
  const s = state() as unknown as Record<string, unknown>;
  return Object.fromEntries(keys.map((k) => [k, s[k]]));
}

export interface Scenario {
  name: string;
  before?: Partial<AppStateData>;
  handlers: Record<string, Handler>;
  run: (s: AppState) => Promise<unknown>;
  commands: string[];
  after: Partial<AppStateData>;
  result?: unknown;
}

export async function playWith(sc: Scenario) {
  reset(sc.before);
  const bridge = installBridge(sc.handlers);
  const result = await sc.run(state());
  await settle();
  expect(bridge.commands()).toEqual(sc.commands);
  expect(pick(Object.keys(sc.after))).toEqual(sc.after);
  if ('result' in sc) expect(result).toEqual(sc.result);
  return bridge;
}

export async function play(sc: Scenario): Promise<void> {
  await playWith(sc);
}
