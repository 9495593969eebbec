// The native picker: a Browse button asks the companion to show the system's own folder or file
// dialog (from a child process of the companion, so the page waits while it is open). When no
// dialog can be shown, the user types the path into the field beside the button instead.
import { api } from "./api.js";
import { notify, report } from "./notice.js";

const TYPE_INSTEAD = {
  folder: "Type or paste the folder path below.",
  jsonl: "Type or paste the path of the saved results file below.",
};

// Asks for a path of `kind` ("folder" or "jsonl"). Resolves with the chosen path, or with ""
// when the user cancelled or no dialog could be shown; in that last case the notice says why
// and `field` gets the focus for a typed path.
export async function browse(kind, field) {
  let answer;
  try {
    answer = await api("/api/picker", { kind });
  } catch (error) {
    report(error);
    return "";
  }
  if (answer.fallback) {
    notify(answer.message || TYPE_INSTEAD[kind], "info");
    field.focus();
    return "";
  }
  return answer.path;
}
