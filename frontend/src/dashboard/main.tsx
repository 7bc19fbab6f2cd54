import { renderPage } from '../runtime';
import { Dashboard } from './Dashboard';
import './dashboard.css';

renderPage(<Dashboard />);
