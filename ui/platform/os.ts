export function isMacPlatform(platform = navigator.platform, userAgent = navigator.userAgent): boolean {
  return /Mac|iPhone|iPad/i.test(`${platform} ${userAgent}`)
}
