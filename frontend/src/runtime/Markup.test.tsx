import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { MarkupText } from './Markup';

describe('MarkupText', () => {
  it('shows tagged pieces as the mapped elements and values as text', () => {
    const html = renderToStaticMarkup(
      <MarkupText
        k="onboarding.hotkey.desc"
        values={{ key: '<strong>Alt</strong>' }}
        components={{ kbd: <span className="onboarding-kbd" /> }}
      />,
    );
    expect(html).toBe(
      'We recommend using <span class="onboarding-kbd">&lt;strong&gt;Alt&lt;/strong&gt;</span>, located at the bottom of your keyboard.',
    );
  });

  it('shows a tag without a mapping as its text', () => {
    const html = renderToStaticMarkup(
      <MarkupText k="login.terms" components={{ termsLink: <a href="#terms" /> }} />,
    );
    expect(html).toBe('By signing up, you agree to our <a href="#terms">Terms of Service</a> and Privacy Policy');
  });
});
