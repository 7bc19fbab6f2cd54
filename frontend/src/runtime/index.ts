// The shared runtime of both pages: renderer, translator, markup text and the bridge.
export * from './bridge';
export * from './i18n';
export { MarkupText, type MarkupTextProps } from './Markup';
export { renderPage } from './render';
