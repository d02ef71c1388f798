// The search highlight as plain text pieces: names from the network are never markup.
export interface TextPiece {
  text: string
  hit: boolean
}

/** The text split around the first case-insensitive occurrence of the (lower-case) query. */
export function highlightPieces(text: string, query: string): TextPiece[] {
  if (query === '') return [{ text, hit: false }]
  const lower = text.toLowerCase()
  const at = lower.indexOf(query)
  // Lower-casing may change the length (İ → i̇); then positions do not map back.
  if (at < 0 || lower.length !== text.length) return [{ text, hit: false }]
  return [
    { text: text.slice(0, at), hit: false },
    { text: text.slice(at, at + query.length), hit: true },
    { text: text.slice(at + query.length), hit: false },
  ].filter((p) => p.text !== '')
}

export function matchesQuery(alias: string, query: string): boolean {
  return query === '' || alias.toLowerCase().includes(query)
}
