// Building and finding the page's elements.

export const $ = (id) => document.getElementById(id);

// A new `tag` element: "class" and "dataset" props are applied as such, element properties
// (onclick, hidden, tabIndex...) are set, anything else becomes an attribute. Null and
// undefined children are left out.
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === "class") node.className = value;
    else if (key === "dataset") Object.assign(node.dataset, value);
    else if (key in node) node[key] = value;
    else node.setAttribute(key, value);
  }
  node.append(...children.filter((child) => child !== null && child !== undefined));
  return node;
}

// True when `target` is inside a form field, where keys belong to the field.
export function isTyping(target) {
  return target instanceof HTMLElement && target.closest("input, textarea, select") !== null;
}

const builtFrom = new WeakMap();

// Gives `container` the children `build()` returns, unless they were last built from the same
// `key` (a string). The state arrives many times a second during scans, preparation and
// reviews: rebuilding an unchanged panel would swap a button under the user's pointer (a press
// on the old one and a release on the new one is no click) and repeat it to screen readers.
export function showUnlessSame(container, key, build) {
  if (builtFrom.get(container) === key) return;
  builtFrom.set(container, key);
  container.replaceChildren(...build().filter((child) => child !== null && child !== undefined));
}
