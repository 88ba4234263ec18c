import { describe, expect, it } from 'vitest'
import { logTime, shownDetail } from './logDetail'

describe('a log row shown whole', () => {
  it.each([
    ['a name', '鲫鱼浸制标本 [SP202405170001 SP202405170002]', false, '鲫鱼浸制标本 [SP202405170001 SP202405170002]'],
    ['a JSON object', '{"code":"SP1","n":2}', true, '{\n  "code": "SP1",\n  "n": 2\n}'],
    ['a JSON array with blanks around', '  [1, {"a": null}] ', true, '[\n  1,\n  {\n    "a": null\n  }\n]'],
    ['broken JSON', '{"code": ', false, '{"code": '],
    ['a bare JSON number or string stays', '42', false, '42'],
    ['nothing', '', false, ''],
  ])('%s', (_, detail, json, text) => expect(shownDetail(detail)).toEqual({ text, json }))

  it('times to the second in the server\'s local time', () => {
    expect(logTime('2024-05-17T08:30:05.123456+08:00')).toBe('2024-05-17 08:30:05')
    expect(logTime('')).toBe('')
  })
})
