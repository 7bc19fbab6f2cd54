import { config, renderPage } from '../runtime';
import { IslandView } from './IslandView';
import './island.css';

// A screen without a compositing manager shows the window's transparent parts black: the
// window is then painted in the card's own colour and the card has square corners.
if (config().composited === false) document.documentElement.classList.add('opaque-window');
renderPage(<IslandView />);
