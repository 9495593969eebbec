// The companion's state ("/api/state"): read now and then, handed to every panel that listens.
import { api } from "./api.js";
import { $ } from "./dom.js";

const listeners = [];
let lastState = null;

// Calls `update(state)` with every state read from now on, and at once with the last one read.
export function onState(update) {
  listeners.push(update);
  if (lastState) update(lastState);
}

// The last state read, or null before the first answer.
export function currentState() {
  return lastState;
}

// Reads the state and hands it to the listeners, in the order they registered; a failure shows
// in the connection line. Never rejects.
export async function refreshState() {
  try {
    const state = await api("/api/state");
    lastState = state;
    $("connection").textContent = state.workspace ? `Library: ${state.workspace}` : "";
    $("connection").title = state.workspace || "";
    $("connection").classList.remove("offline");
    for (const update of listeners) update(state);
  } catch (error) {
    $("connection").textContent = error.message;
    $("connection").classList.add("offline");
  }
}
