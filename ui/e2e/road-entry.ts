// Test-only entry. The harness bundles it at test time and injects it into the
// served page, so a test can drive the bridge and the model layer from inside
// the browser. The production bundle keeps these modules private.
import { Channel, invoke, listen } from '@/platform/bridge'
import { getProviderAdapter, openAiImage, TaskQueue, relayStatusOf } from '@/models'
import { errorText } from '@/platform/error-text'

const api = { invoke, listen, Channel, getProviderAdapter, openAiImage, TaskQueue, errorText, relayStatusOf }

export type E2eApi = typeof api

declare global {
  interface Window {
    __e2e: E2eApi
  }
}

window.__e2e = api
