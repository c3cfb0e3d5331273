// Brings a live DOM tree in line with freshly rendered markup while keeping every node that can stay, so a
// redraw during a click or while typing neither swallows the click nor moves the caret.
function patchAttributes(live, next) {
  for (const { name } of [...live.attributes]) {
    if (!next.hasAttribute(name)) live.removeAttribute(name);
  }
  for (const { name, value } of [...next.attributes]) {
    if (live.getAttribute(name) !== value) live.setAttribute(name, value);
  }
  // Form state lives in properties once the user has touched it.
  if (live.tagName === 'INPUT' && live.value !== (next.getAttribute('value') ?? '')) live.value = next.getAttribute('value') ?? '';
  if (live.tagName === 'OPTION') live.selected = next.hasAttribute('selected');
  if ('disabled' in live) live.disabled = next.hasAttribute('disabled');
}

function sameKind(a, b) {
  return a.nodeType === b.nodeType && a.nodeName === b.nodeName;
}

export function morphChildren(live, next) {
  const liveKids = [...live.childNodes];
  const nextKids = [...next.childNodes];
  for (let i = 0; i < nextKids.length; i += 1) {
    const want = nextKids[i];
    const have = liveKids[i];
    if (!have) {
      live.appendChild(want);
    } else if (!sameKind(have, want)) {
      live.replaceChild(want, have);
    } else if (have.nodeType === Node.ELEMENT_NODE) {
      patchAttributes(have, want);
      morphChildren(have, want);
    } else if (have.nodeValue !== want.nodeValue) {
      have.nodeValue = want.nodeValue;
    }
  }
  for (let i = liveKids.length - 1; i >= nextKids.length; i -= 1) live.removeChild(liveKids[i]);
}

export function morph(root, markup) {
  const template = document.createElement('template');
  template.innerHTML = markup;
  morphChildren(root, template.content);
}
