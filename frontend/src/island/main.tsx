import { renderPage } from '../runtime';
import { IslandView } from './IslandView';
import './island.css';

renderPage(<IslandView />);
