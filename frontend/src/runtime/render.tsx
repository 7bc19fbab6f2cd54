// Renders a page's root component into the document's root element.
import type { ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';

export function renderPage(page: ReactNode, rootId = 'root'): Root {
  const element = document.getElementById(rootId);
  if (!element) throw new Error(`The document has no element #${rootId}`);
  const root = createRoot(element);
  root.render(page);
  return root;
}
