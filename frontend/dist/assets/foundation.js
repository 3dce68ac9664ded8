// The second page: what the application is, read from the native side.
import { available, invoke } from './ipc.js';

const root = document.getElementById('root');
const heading = document.createElement('h1');
heading.textContent = 'Tamsel Zorva Foundation';
const facts = document.createElement('p');
facts.id = 'facts';
facts.className = 'muted';
root.append(heading, facts);

async function start() {
  if (!available) {
    facts.textContent = 'This page is not shown by the application.';
    return;
  }
  const [name, version, identifier] = await Promise.all([
    invoke('plugin:app|name'), invoke('plugin:app|version'), invoke('plugin:app|identifier'),
  ]);
  facts.textContent = `${name} ${version} (${identifier})`;
  document.body.dataset.ready = 'true';
}

start().catch((failure) => {
  facts.textContent = `Could not reach the native side: ${JSON.stringify(failure)}`;
});
