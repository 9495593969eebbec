// The account panel: connect this computer by device pairing (the user confirms a code on the
// service's own page), show the account and its credits, disconnect. The pairing view stays
// until the pairing ends; the companion keeps the device codes, the page sees only the user code.
import { api } from "./api.js";
import { $, el, showUnlessSame } from "./dom.js";
import { notify, report } from "./notice.js";
import { currentState, onState, refreshState } from "./state.js";

const pairing = { answer: null, timer: null, fetchedAccount: false };

function showAccount(state) {
  if (pairing.answer) return;
  const account = state.account || {};
  if (!state.connected) {
    pairing.fetchedAccount = false;
    showUnlessSame($("account-body"), "not connected", () => [
      el("p", { class: "subtle" }, "Connect your account to review photos."),
      el("button", { id: "account-connect", type: "button", onclick: startPairing }, "Connect account"),
    ]);
    return;
  }
  // Connected from a stored token: the state holds no account until one is fetched.
  if (!("email" in account) && !pairing.fetchedAccount) {
    pairing.fetchedAccount = true;
    api("/api/account").then(refreshState, report);
  }
  const credits = "credits" in account ? `${account.credits} credits` : "";
  const shown = [account.email || "Connected", [credits, account.plan_name].filter(Boolean).join(" · "),
    state.credential_store === "system" ? "Remembered on this computer." : "Connected for this session only."];
  showUnlessSame($("account-body"), JSON.stringify(shown), () => [
    el("p", { id: "account-email" }, shown[0]),
    el("p", { id: "account-credits", class: "subtle" }, shown[1]),
    el("p", { class: "subtle" }, shown[2]),
    el("button", { id: "account-disconnect", type: "button", class: "quiet", onclick: disconnectAccount }, "Disconnect"),
  ]);
}

async function startPairing() {
  try {
    const answer = await api("/api/account/pair", {});
    pairing.answer = answer;
    showUnlessSame($("account-body"), `pairing ${answer.user_code}`, () => [
      el("p", { class: "subtle" }, "Confirm this code on the connection page:"),
      el("p", { id: "account-code", class: "pair-code" }, String(answer.user_code)),
      el("p", {}, el("a", { id: "account-link", href: answer.verification_url, target: "_blank", rel: "noopener" },
        "Open the connection page")),
      el("p", { id: "account-waiting", class: "subtle" }, "Waiting for your confirmation…"),
      el("button", { type: "button", class: "quiet", onclick: stopPairing }, "Cancel"),
    ]);
    schedulePoll();
  } catch (error) {
    report(error);
  }
}

// Polls at the pace the service asked for (within 1 to 60 seconds).
function schedulePoll() {
  const seconds = Math.min(Math.max(Number(pairing.answer.interval) || 5, 1), 60);
  pairing.timer = setTimeout(pollPairing, seconds * 1000);
}

function stopPairing() {
  clearTimeout(pairing.timer);
  pairing.answer = null;
  pairing.timer = null;
  if (currentState()) showAccount(currentState());
}

async function pollPairing() {
  if (!pairing.answer) return;
  try {
    const answer = await api("/api/account/poll", {});
    if (answer.pending) {
      schedulePoll();
      return;
    }
    stopPairing();
    notify("Your account is connected.", "info");
    await refreshState();
  } catch (error) {
    report(error);
    // An expired code needs a new pairing; anything else (the service unreachable) may pass.
    if (error.status === 400) stopPairing();
    else schedulePoll();
  }
}

async function disconnectAccount() {
  try {
    await api("/api/account/disconnect", {});
    await refreshState();
  } catch (error) {
    report(error);
  }
}

// Mounts the panel into the sidebar's extra panels and follows the state.
export function setUpAccount() {
  $("extra-panels").append(
    el("section", { class: "panel", id: "account-panel", "aria-labelledby": "account-title" },
      el("h2", { id: "account-title" }, "Account"),
      el("div", { id: "account-body", "aria-live": "polite" })),
  );
  onState(showAccount);
}
