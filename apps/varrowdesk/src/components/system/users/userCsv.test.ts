import { describe, expect, it } from 'vitest'
import { decodeCsv, lineRanges, readUserCsv, type ReadResult } from './userCsv'

const utf8 = (text: string) => new TextEncoder().encode(text)
const hex = (h: string) => new Uint8Array(h.match(/../g)!.map((b) => parseInt(b, 16)))

// "用户名,姓名,班级,密码\r\ns01,张三,高一(2)班,pw1\r\n" as a spreadsheet program in China saves it.
const GBK_FILE = hex('d3c3bba7c3fb2cd0d5c3fb2cb0e0bcb62cc3dcc2eb0d0a7330312cd5c5c8fd2cb8dfd2bb283229b0e02c7077310d0a')

// Each accepted line as [line, username, display name, class, password, problem].
type Row = [number, string, string, string, string, string]
const rows = (r: ReadResult): Row[] | string =>
  r.ok ? r.lines.map((l) => [l.line, l.username, l.display_name, l.class_name, l.password, l.problem]) : r.error

describe('reading a class list file', () => {
  const cases: [string, Uint8Array, Row[] | RegExp][] = [
    ['UTF-8 with a BOM', utf8('\uFEFF用户名,姓名,班级,密码\ns01,张三,高一(2)班,pw1\n'), [[2, 's01', '张三', '高一(2)班', 'pw1', '']]],
    ['UTF-8 without a BOM, English header', utf8('username,display_name,class_name,password\ns01,张三,,pw1'), [[2, 's01', '张三', '', 'pw1', '']]],
    ['GBK bytes (not valid UTF-8)', GBK_FILE, [[2, 's01', '张三', '高一(2)班', 'pw1', '']]],
    ['quoted field with a comma and CRLF', utf8('用户名,姓名,班级,密码\r\ns01,"欧阳,娜娜",高一(2)班,pw1\r\n'), [[2, 's01', '欧阳,娜娜', '高一(2)班', 'pw1', '']]],
    ['doubled quotes inside a quoted field', utf8('用户名,姓名,班级,密码\ns01,"""小"" 明",一班,"p""w"\n'), [[2, 's01', '"小" 明', '一班', 'p"w', '']]],
    ['a quoted line break counts toward the line numbers', utf8('用户名,姓名,班级,密码\ns01,"张\n三",一班,pw1\ns02,李四,一班,pw2'), [[2, 's01', '张\n三', '一班', 'pw1', ''], [4, 's02', '李四', '一班', 'pw2', '']]],
    ['blank lines and blank rows are skipped, numbers stay those of the file', utf8('\n用户名,姓名,班级,密码\r\n\r\n , , , \r\ns01,张三,一班,pw1\r\n\r\n'), [[5, 's01', '张三', '一班', 'pw1', '']]],
    ['cells are trimmed; a header with blanks around its names is accepted', utf8(' 用户名 , 姓名 ,班级,密码\n  s01 ,  张三 , 一班 , pw1 '), [[2, 's01', '张三', '一班', 'pw1', '']]],
    ['a lone CR ends a line too', utf8('用户名,姓名,班级,密码\rs01,张三,一班,pw1\r'), [[2, 's01', '张三', '一班', 'pw1', '']]],
    ['a wrong header is refused, naming both headers', utf8('账号,姓名,班级,密码\ns01,张三,一班,pw1'), /表头应为「用户名,姓名,班级,密码」或「username,display_name,class_name,password」，第 1 行却是「账号,姓名,班级,密码」/],
    ['a header of another order is refused', utf8('姓名,用户名,班级,密码\n'), /表头应为/],
    ['nothing but blank lines', utf8('\r\n\r\n'), /^没有内容/],
    ['a header and no rows', utf8('用户名,姓名,班级,密码\r\n'), /^表头下面没有数据行$/],
  ]
  for (const [name, bytes, want] of cases) {
    it(name, () => {
      const got = rows(readUserCsv(decodeCsv(bytes)))
      if (want instanceof RegExp) expect(got).toMatch(want)
      else expect(got).toEqual(want)
    })
  }
})

describe('checking the lines before they are sent', () => {
  const text = [
    '用户名,姓名,班级,密码',
    's01,张三,一班,pw1',
    ',无名,一班,pw2',
    's03,,一班,pw3',
    's04,赵六,一班,',
    's05,钱七,一班,' + '密'.repeat(24) + 'x', // 73 bytes
    's06,孙八,一班,' + '密'.repeat(24), // 72 bytes: still accepted
    's01,张三二,一班,pw7',
    's08,周九,一班,pw8,多余',
    's09,吴十',
    'teacher,吴老师,,pw10',
    's11,"郑,十一,一班,pw11',
  ].join('\n')
  const got = readUserCsv(text, ['teacher', 'admin'])

  it('marks each line with the first thing the server would refuse', () => {
    expect(got.ok && got.lines.map((l) => [l.line, l.problem])).toEqual([
      [2, ''],
      [3, '缺少用户名'],
      [4, '缺少姓名'],
      [5, '缺少密码'],
      [6, '密码不能超过 72 个字节（一个汉字占 3 个字节）'],
      [7, ''],
      [8, '用户名与第 2 行重复'],
      [9, '应有 4 列，这一行有 5 列（内容含逗号时请加英文双引号）'],
      [10, '应有 4 列，这一行有 2 列（内容含逗号时请加英文双引号）'],
      [11, '用户名已存在'],
      [12, '引号没有闭合'],
    ])
  })
})

describe('line ranges', () => {
  it.each([
    [[], ''],
    [[5], '5'],
    [[2, 3, 4, 7], '2–4、7'],
    [[9, 2, 3, 3, 10], '2–3、9–10'],
  ])('%j → %s', (numbers, want) => expect(lineRanges(numbers)).toBe(want))
})
