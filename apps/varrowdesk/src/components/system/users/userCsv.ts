// Reading a class list for the batch import: the file's bytes to text (UTF-8 with or without a
// BOM, else GBK as spreadsheet programs in China save it), the text to CSV records (quoted
// fields with commas, line breaks and doubled quotes; CRLF, LF or CR; blank lines skipped), and
// the records to accounts, each checked the way the server would refuse it before anything is
// sent.

/** The two header rows a file may start with, in the column order of the rows below them. */
export const HEADERS = [
  ['用户名', '姓名', '班级', '密码'],
  ['username', 'display_name', 'class_name', 'password'],
] as const

export const HEADER_TEXTS = HEADERS.map((h) => h.join(','))

/** bcrypt reads at most this many bytes of a password; the server refuses longer ones. */
export const PASSWORD_MAX_BYTES = 72

/** The text of a file's bytes: UTF-8 when they are valid UTF-8 (a BOM dropped), else GBK. */
export function decodeCsv(bytes: ArrayBuffer | Uint8Array): string {
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes)
  } catch {
    return new TextDecoder('gbk').decode(bytes)
  }
}

export interface CsvRecord {
  /** The line of the text where the record starts, counted from 1. */
  line: number
  cells: string[]
  /** True when the text ended inside a quoted field. */
  unclosed: boolean
}

/**
 * The records of CSV text. A field is quoted when its first character other than blanks is a
 * double quote; inside, "" is one quote and commas and line breaks are part of the field.
 * Records whose cells are all blank are skipped; a BOM at the start is dropped.
 */
export function parseCsv(text: string): CsvRecord[] {
  const src = text.startsWith('\uFEFF') ? text.slice(1) : text
  const records: CsvRecord[] = []
  let cells: string[] = []
  let cell = ''
  let quoted = false
  let line = 1
  let start = 1

  const endRecord = (unclosed: boolean) => {
    cells.push(cell)
    if (cells.some((c) => c.trim() !== '')) records.push({ line: start, cells, unclosed })
    cells = []
    cell = ''
  }

  for (let i = 0; i < src.length; i++) {
    const ch = src[i]
    if (quoted) {
      if (ch === '"') {
        if (src[i + 1] === '"') {
          cell += '"'
          i++
        } else {
          quoted = false
        }
        continue
      }
      if (ch === '\r' || ch === '\n') {
        if (ch === '\r' && src[i + 1] === '\n') i++
        line++
        cell += '\n'
        continue
      }
      cell += ch
      continue
    }
    if (ch === '"' && cell.trim() === '') {
      quoted = true
      cell = ''
      continue
    }
    if (ch === ',') {
      cells.push(cell)
      cell = ''
      continue
    }
    if (ch === '\r' || ch === '\n') {
      if (ch === '\r' && src[i + 1] === '\n') i++
      endRecord(false)
      line++
      start = line
      continue
    }
    cell += ch
  }
  if (quoted || cell !== '' || cells.length) endRecord(quoted)
  return records
}

/** What the server would refuse in a password ('' when nothing). An empty one is the caller's. */
export function passwordProblem(password: string): string {
  if (new TextEncoder().encode(password).length > PASSWORD_MAX_BYTES) {
    return `密码不能超过 ${PASSWORD_MAX_BYTES} 个字节（一个汉字占 3 个字节）`
  }
  if (password.includes('\0')) return '密码不能含有空字符'
  return ''
}

export interface ImportLine {
  line: number
  username: string
  display_name: string
  class_name: string
  password: string
  /** Why the line will not be sent; '' when it will. */
  problem: string
}

export type ReadResult = { ok: true; lines: ImportLine[] } | { ok: false; error: string }

const EXPECTED = `表头应为「${HEADER_TEXTS[0]}」或「${HEADER_TEXTS[1]}」`

/**
 * The accounts of a class list. The first record must be one of the two headers; each later
 * record becomes a line, its cells trimmed, with the first problem found: a wrong number of
 * columns, a missing username, name or password, a password the server refuses, a username
 * met on an earlier line or among `existing` usernames.
 */
export function readUserCsv(text: string, existing: Iterable<string> = []): ReadResult {
  const records = parseCsv(text)
  if (!records.length) return { ok: false, error: `没有内容：${EXPECTED}` }
  const [head, ...rows] = records
  const header = head.cells.map((c) => c.trim()).join(',')
  if (!HEADER_TEXTS.includes(header)) {
    return { ok: false, error: `${EXPECTED}，第 ${head.line} 行却是「${header}」` }
  }
  if (!rows.length) return { ok: false, error: '表头下面没有数据行' }

  const taken = new Set(existing)
  const firstLine = new Map<string, number>()
  const lines = rows.map((r): ImportLine => {
    const [username = '', display_name = '', class_name = '', password = ''] = r.cells.map((c) => c.trim())
    const out: ImportLine = { line: r.line, username, display_name, class_name, password, problem: '' }
    const earlier = firstLine.get(username)
    if (username && earlier === undefined) firstLine.set(username, r.line)
    if (r.unclosed) out.problem = '引号没有闭合'
    else if (r.cells.length !== 4) out.problem = `应有 4 列，这一行有 ${r.cells.length} 列（内容含逗号时请加英文双引号）`
    else if (!username) out.problem = '缺少用户名'
    else if (!display_name) out.problem = '缺少姓名'
    else if (!password) out.problem = '缺少密码'
    else if (passwordProblem(password)) out.problem = passwordProblem(password)
    else if (earlier !== undefined) out.problem = `用户名与第 ${earlier} 行重复`
    else if (taken.has(username)) out.problem = '用户名已存在'
    return out
  })
  return { ok: true, lines }
}

/** Line numbers as ranges: [2, 3, 4, 7] → "2–4、7". */
export function lineRanges(numbers: number[]): string {
  const sorted = [...new Set(numbers)].sort((a, b) => a - b)
  const parts: string[] = []
  for (let i = 0; i < sorted.length; ) {
    let j = i
    while (j + 1 < sorted.length && sorted[j + 1] === sorted[j] + 1) j++
    parts.push(i === j ? String(sorted[i]) : `${sorted[i]}–${sorted[j]}`)
    i = j + 1
  }
  return parts.join('、')
}

/** A template for the import: the Chinese header and one example row, with a BOM for Excel. */
export function templateCsv(): Blob {
  const text = `\uFEFF${HEADER_TEXTS[0]}\r\n2025s001,王小明,高一(1)班,abc12345\r\n`
  return new Blob([text], { type: 'text/csv;charset=utf-8' })
}
