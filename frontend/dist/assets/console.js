// A plain console for the native side: shows whether it is ready, lets a
// person call any command with JSON arguments and see the reply or the
// rejection, and lists the events the native side pushes.
import { available, invoke, listen } from './ipc.js';

const EVENTS = ['zorva-notification-activated', 'zorva://pairing-link', 'zorva-billing-updated'];

function element(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  for (const child of children) node.append(child);
  return node;
}

function show(value) {
  return value === undefined ? 'undefined' : JSON.stringify(value, null, 2);
}

const root = document.getElementById('root');
const version = element('span', { id: 'version', class: 'muted' });
const readiness = element('p', { id: 'readiness', class: 'muted' }, 'Checking the native side…');
const command = element('input', {
  id: 'command', name: 'command', spellcheck: 'false', autocomplete: 'off',
  placeholder: 'zorva_local_readiness', value: 'zorva_local_readiness',
});
const args = element('textarea', { id: 'args', name: 'args', rows: '6', spellcheck: 'false' });
args.value = '{}';
const call = element('button', { id: 'call', type: 'submit' }, 'Call');
const result = element('pre', { id: 'result', class: 'result' });
const events = element('ul', { id: 'events', class: 'events' });

const form = element('form', { id: 'call-form' },
  element('label', { for: 'command' }, 'Command'), command,
  element('label', { for: 'args' }, 'Arguments (JSON object)'), args,
  element('div', { class: 'actions' }, call));

root.append(
  element('header', {}, element('h1', {}, 'Tamsel Zorva'), version),
  element('section', {}, element('h2', {}, 'Native side'), readiness),
  element('section', {}, element('h2', {}, 'Call a command'), form, result),
  element('section', {}, element('h2', {}, 'Events'), events));

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  let parsed;
  try {
    parsed = JSON.parse(args.value || '{}');
  } catch (error) {
    result.dataset.outcome = 'error';
    result.textContent = `The arguments are not JSON: ${error.message}`;
    return;
  }
  result.dataset.outcome = 'pending';
  result.textContent = '…';
  try {
    const reply = await invoke(command.value.trim(), parsed);
    result.dataset.outcome = 'resolved';
    result.textContent = `resolved ${show(reply)}`;
  } catch (failure) {
    result.dataset.outcome = 'rejected';
    result.textContent = `rejected ${show(failure)}`;
  }
});

async function start() {
  if (!available) {
    readiness.textContent = 'This page is not shown by the application: no command bridge.';
    document.body.dataset.ready = 'false';
    return;
  }
  for (const name of EVENTS) {
    await listen(name, ({ event, payload }) => {
      events.append(element('li', { 'data-event': event }, `${event} ${show(payload)}`));
    });
  }
  try {
    version.textContent = `version ${await invoke('plugin:app|version')}`;
  } catch (failure) {
    version.textContent = `version unknown (${show(failure)})`;
  }
  try {
    readiness.textContent = `Ready: ${show(await invoke('zorva_local_readiness'))}`;
    readiness.dataset.state = 'ready';
  } catch (failure) {
    readiness.textContent = `Not ready: ${show(failure)}`;
    readiness.dataset.state = 'not-ready';
  }
  document.body.dataset.ready = 'true';
}

start().catch((error) => {
  readiness.textContent = `The console failed to start: ${error}`;
  document.body.dataset.ready = 'false';
});
