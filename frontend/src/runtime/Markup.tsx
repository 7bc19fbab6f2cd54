// Shows a translated text whose tagged pieces become the page's own elements.
import { cloneElement, Fragment, type ReactElement, type ReactNode } from 'react';
import { markupPieces, t, type TranslationKey, type Values } from './i18n';

export interface MarkupTextProps {
  /** The translation key. */
  k: TranslationKey;
  values?: Values;
  /** The element each tag name is shown as; the tagged text becomes its content. */
  components: Record<string, ReactElement<{ children?: ReactNode }>>;
}

/** Renders `k` with each tagged piece as its mapped element; unmapped tags show as text. */
export function MarkupText({ k, values, components }: MarkupTextProps) {
  const pieces = markupPieces(t(k), values);
  return (
    <>
      {pieces.map((piece, i) => {
        const element = piece.tag !== undefined ? components[piece.tag] : undefined;
        if (!element) return <Fragment key={i}>{piece.text}</Fragment>;
        return cloneElement(element, { key: i }, piece.text);
      })}
    </>
  );
}
