// The loopback side of bench/chat_stream.sh: a relay station that streams one answer
// as server-sent events, and the floor page that streams the same text the same way
// into a plain element in the app's typeface. Run by hand through the bench; never in CI.
//
//   node bench/chat_stream_server.mjs PORT_FILE
//
// The question names the answer: "short" is 600 characters in 100 pieces, "long" 6,000
// in 1,000, one piece every 21 ms. The server writes its port to PORT_FILE and runs
// until it is killed.
import { createReadStream, existsSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const fonts = path.join(here, '..', 'ui', 'node_modules', '@fontsource-variable', 'noto-sans-sc');
const [portFile] = process.argv.slice(2);
if (!portFile) {
  console.error('usage: chat_stream_server.mjs PORT_FILE');
  process.exit(2);
}

const SIZES = { short: { chars: 600, pieces: 100 }, long: { chars: 6000, pieces: 1000 } };
const PIECE_MS = 21;

// An answer as a model writes one: paragraphs, a list, a code block now and then.
function answer(chars) {
  const parts = [];
  let n = 0;
  for (let i = 0; parts.join('').length < chars; i++) {
    if (i % 6 === 3) parts.push('```ts\nconst total = items.reduce((sum, x) => sum + x.price, 0)\nconsole.log(total)\n```\n\n');
    else if (i % 6 === 5) parts.push(`- 第 ${++n} 点：先想清楚要什么\n- 再动手，**一步一步**来\n\n`);
    else parts.push(`这是第 ${i + 1} 段回答，说明一件事情的来龙去脉，也给出一点 \`建议\` 和理由。\n\n`);
  }
  return parts.join('').slice(0, chars);
}

function pieces(size) {
  const { chars, pieces: count } = SIZES[size] ?? SIZES.short;
  const text = answer(chars);
  const step = Math.ceil(text.length / count);
  return Array.from({ length: count }, (_v, i) => text.slice(i * step, (i + 1) * step));
}

function stream(res, size, frame) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  const list = pieces(size);
  let i = 0;
  const tick = () => {
    if (i < list.length) {
      res.write(`data: ${JSON.stringify(frame(list[i++]))}\n\n`);
      setTimeout(tick, PIECE_MS);
    } else {
      res.end('data: [DONE]\n\n');
    }
  };
  tick();
}

const FLOOR = (size) => `<!doctype html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="/fonts/index.css">
<style>
  body { margin: 0; background: #f5f5f7; font-family: 'Noto Sans SC Variable', sans-serif; color: #1d1d1f; }
  main { height: 100vh; overflow-y: auto; padding: 24px; box-sizing: border-box; }
  #text { max-width: 760px; margin: 0 auto; font-size: 14px; line-height: 1.7; white-space: pre-wrap; word-break: break-word; }
  #text p { margin: 0 0 1em; }
</style></head><body><main id="scroll"><div id="text"></div></main>
<script>
  const el = document.getElementById('text');
  const scroll = document.getElementById('scroll');
  // One block per paragraph, as the chat draws them: one text node growing to the whole
  // answer would be laid out whole at every piece (quadratic in chromium).
  let node;
  const block = (text) => (node = el.appendChild(document.createElement('p')).appendChild(document.createTextNode(text)));
  // Answers the ms from the start until the last piece is in.
  window.__start = () => new Promise((resolve) => {
    el.textContent = '';
    block('');
    const t0 = performance.now();
    const src = new EventSource('/floor-stream?size=${size}');
    src.onmessage = (e) => {
      if (e.data === '[DONE]') { src.close(); requestAnimationFrame(() => resolve(Math.round(performance.now() - t0))); return; }
      const piece = JSON.parse(e.data).d;
      // A paragraph's end may come in two pieces.
      if (!(node.data.slice(-1) + piece).includes('\\n\\n')) node.appendData(piece);
      else {
        const parts = (node.data + piece).split('\\n\\n');
        node.data = parts[0];
        for (const p of parts.slice(1)) block(p);
      }
      scroll.scrollTop = scroll.scrollHeight;
    };
  });
  window.__ready = document.fonts.ready.then(() => true);
</script></body></html>`;

const server = createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (req.method === 'POST' && url.pathname === '/v1/chat/completions') {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const messages = JSON.parse(body).messages ?? [];
      const question = String(messages.filter((m) => m.role === 'user').at(-1)?.content ?? '');
      const size = question.includes('long') ? 'long' : 'short';
      stream(res, size, (d) => ({ choices: [{ index: 0, delta: { content: d } }] }));
    });
    return;
  }
  if (url.pathname === '/floor.html') {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(FLOOR(url.searchParams.get('size') === 'long' ? 'long' : 'short'));
    return;
  }
  if (url.pathname === '/floor-stream') return stream(res, url.searchParams.get('size'), (d) => ({ d }));
  if (url.pathname.startsWith('/fonts/')) {
    const file = path.join(fonts, path.normalize(url.pathname.slice(7)).replace(/^(\.\.[/\\])+/, ''));
    if (file.startsWith(fonts) && existsSync(file)) {
      res.writeHead(200, { 'content-type': file.endsWith('.css') ? 'text/css' : 'font/woff2' });
      createReadStream(file).pipe(res);
      return;
    }
  }
  res.writeHead(404);
  res.end();
});
server.listen(0, '127.0.0.1', () => writeFileSync(portFile, String(server.address().port)));
