// Reads the vendor-shaped request and reply samples kept beside the tests.
import { readFileSync } from 'node:fs'
import { join } from 'node:path'

const dir = join(__dirname, '..', '__fixtures__')

export function fixtureText(name: string): string {
  return readFileSync(join(dir, name), 'utf8')
}

export function fixtureJson<T = unknown>(name: string): T {
  return JSON.parse(fixtureText(name)) as T
}
