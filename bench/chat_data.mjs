// The data directory of the chat benches: an accepted agreement, an account with an
// e-mail address, one text model, tools off, and CHATS chats of MESSAGES messages each
// (none by default). The relay channel and its key are saved by the bench through
// `lumavesta invoke save_channel`. Run by hand through the benches; never in CI.
//
//   node bench/chat_data.mjs DATA_DIR [CHATS MESSAGES]
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const [dir, chats = '0', messages = '0'] = process.argv.slice(2);
if (!dir) {
  console.error('usage: chat_data.mjs DATA_DIR [CHATS MESSAGES]');
  process.exit(2);
}
const put = (name, value) => {
  mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
  writeFileSync(path.join(dir, name), JSON.stringify(value));
};
put('agreement.json', { version: 1, accepted: { version: 1, acceptedAt: 1700000000000, source: 'bundled' } });
put('account.json', { version: 1, nickname: '', email: 'bench@example.com', emailVerifiedAt: 1 });
put('models.prefs.json', {
  version: 2,
  models: [{ id: 'gpt-4o-mini', label: 'gpt-4o-mini', vendor: 'gpt', vendorLabel: 'GPT', mode: 'text', providerKind: 'openai-chat', chat: true }],
});
put('appearance.json', { chatTools: 'off' });

// An answer of the size models give: a few paragraphs, a list, sometimes code.
const answer = (i) =>
  `这是第 ${i} 条回答，先说结论：可以这样做。\n\n1. 先准备好材料\n2. 再按 **顺序** 处理\n3. 最后检查一遍\n\n` +
  (i % 4 === 1 ? '```python\nfor item in items:\n    print(item.name, item.price)\n```\n\n' : '') +
  '如果还有问题，可以继续问我，我会补充更多细节和例子。';
const items = [];
for (let c = 0; c < Number(chats); c++) {
  const id = `chat-bench-${String(c).padStart(4, '0')}`;
  const createdAt = 1700000000000 + c * 1000;
  const title = `第 ${c} 段对话：怎样整理一份清单`;
  // Each text names its chat, so a bench sees which chat is shown.
  const list = Array.from({ length: Number(messages) }, (_v, m) =>
    m % 2 === 0
      ? { id: `${id}-m${m}`, role: 'user', text: `第 ${m} 个问题：这一步该怎么做？（对话 ${c}）` }
      : { id: `${id}-m${m}`, role: 'assistant', text: `${answer(m)}（对话 ${c}）` },
  );
  put(`chats/${id}.json`, { version: 1, id, title, createdAt, messages: list });
  items.unshift({ id, title, createdAt });
}
if (items.length > 0) put('chats/index.json', { version: 1, currentId: items[0].id, items });
