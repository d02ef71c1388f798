// "AI 帮写": one text call that rewrites the studio prompt. The model and channel come
// from the "文字辅助" setting, read afresh each run; this never writes appearance.json.
import { requireVerifiedEmail } from '@/service/account'
import { requireOfficialKey, requireRelayChannel, OFFICIAL_CHANNEL } from '@/models/channels'
import { loadCatalogWithPrefs } from '@/models/model-prefs'
import { getProviderAdapter } from '@/models/providers'
import { operationTexts } from '@/models/texts'
import { resolveTextAssistModel } from '@/models/text-assist'
import { loadAppearance } from '@/platform/appearance'
import { polishTexts } from './texts'

/** The rewritten prompt; throws the text of the first check or call that fails. */
export async function polishPrompt(prompt: string): Promise<string> {
  const raw = prompt.trim()
  if (!raw) throw new Error(polishTexts.emptyPrompt)
  await requireVerifiedEmail()
  const { textAssist } = await loadAppearance()
  if (textAssist.channel === OFFICIAL_CHANNEL) await requireOfficialKey()
  else await requireRelayChannel()
  const { catalog } = await loadCatalogWithPrefs()
  const resolved = resolveTextAssistModel(catalog, textAssist)
  const adapter = getProviderAdapter(resolved.model.providerKind)
  if (!adapter.generateText) throw new Error(operationTexts.noText)
  const { text } = await adapter.generateText(
    { model: resolved.requestModel, system: polishTexts.system, prompt: raw },
    { channel: resolved.channel ?? null },
  )
  const answer = text.trim()
  if (!answer) throw new Error(polishTexts.emptyAnswer)
  return answer
}
