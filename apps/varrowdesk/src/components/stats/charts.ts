// The statistics page's charts: ECharts with only the pieces these charts draw (pie and bar on
// a canvas, with title-less grids, tooltips and a legend), and the options built from the
// server's answer. Imported by the statistics page alone, so ECharts stays in its chunk.
import { use } from 'echarts/core'
import { BarChart, PieChart } from 'echarts/charts'
import { GridComponent, LegendComponent, TooltipComponent } from 'echarts/components'
import { CanvasRenderer } from 'echarts/renderers'
import type { EChartsCoreOption } from 'echarts/core'

use([BarChart, PieChart, GridComponent, LegendComponent, TooltipComponent, CanvasRenderer])

/** Element Plus's colours under the console's brand green. */
export const PALETTE = {
  primary: '#2f7d5b',
  success: '#67c23a',
  warning: '#e6a23c',
  danger: '#f56c6c',
  dangerDark: '#c45656',
  info: '#909399',
  text: '#303133',
  textSecondary: '#909399',
  border: '#ebeef5',
}

/** Each item status in the colour of its tag (ItemStatusTag); lost is a darker red than damaged. */
export const STATUS_COLORS: Record<string, string> = {
  in_stock: PALETTE.success,
  reserved: PALETTE.warning,
  borrowed: PALETTE.primary,
  damaged: PALETTE.danger,
  lost: PALETTE.dangerDark,
  scrapped: PALETTE.info,
}

const FONT = "'PingFang SC', 'Microsoft YaHei', 'Noto Sans CJK SC', 'Noto Sans SC', 'Source Han Sans SC', sans-serif"

// No entry animation: a chart is drawn whole in the frame its data arrives; a change of the
// filters moves the bars and slices briefly to their new sizes.
const BASE: EChartsCoreOption = {
  textStyle: { fontFamily: FONT, color: PALETTE.text },
  animationDuration: 0,
  animationDurationUpdate: 200,
}

export interface Slice {
  status: string
  label: string
  count: number
}

/** Items per status as a ring, each status in its tag's colour; the legend names the counts. */
export function stockOption(slices: Slice[], narrow: boolean): EChartsCoreOption {
  const counts = new Map(slices.map((s) => [s.label, s.count]))
  return {
    ...BASE,
    tooltip: { trigger: 'item', formatter: '{b}：{c} 件（{d}%）' },
    legend: {
      ...(narrow ? { bottom: 0, left: 'center' } : { orient: 'vertical', right: 8, top: 'middle' }),
      icon: 'circle',
      itemWidth: 10,
      itemHeight: 10,
      itemGap: 12,
      formatter: (name: string) => `${name}  ${counts.get(name) ?? 0}`,
    },
    series: [
      {
        name: '库存状态',
        type: 'pie',
        radius: ['48%', '74%'],
        center: narrow ? ['50%', '44%'] : ['38%', '50%'],
        itemStyle: { borderColor: '#fff', borderWidth: 2, borderRadius: 4 },
        // The ring carries no labels (the legend and the table name the counts); the hovered
        // slice shows its name and count in the middle.
        label: { show: false, position: 'center' },
        labelLine: { show: false },
        emphasis: { label: { show: true, formatter: '{b}\n{c} 件', fontSize: 15, lineHeight: 22, color: PALETTE.text } },
        data: slices.map((s) => ({
          name: s.label,
          value: s.count,
          itemStyle: { color: STATUS_COLORS[s.status] ?? PALETTE.info },
        })),
      },
    ],
  }
}

export interface Bar {
  label: string
  value: number
  color: string
}

/** A few named counts as upright bars, each with its number on top. */
export function countsOption(bars: Bar[]): EChartsCoreOption {
  return {
    ...BASE,
    tooltip: { trigger: 'axis', axisPointer: { type: 'shadow' } },
    grid: { left: 8, right: 16, top: 28, bottom: 8, containLabel: true },
    xAxis: { type: 'category', data: bars.map((b) => b.label), axisTick: { show: false }, axisLine: { lineStyle: { color: PALETTE.border } }, axisLabel: { color: PALETTE.text } },
    yAxis: { type: 'value', minInterval: 1, splitLine: { lineStyle: { color: PALETTE.border } }, axisLabel: { color: PALETTE.textSecondary } },
    series: [
      {
        name: '单数',
        type: 'bar',
        barMaxWidth: 56,
        label: { show: true, position: 'top', color: PALETTE.text },
        data: bars.map((b) => ({ value: b.value, itemStyle: { color: b.color, borderRadius: [4, 4, 0, 0] } })),
      },
    ],
  }
}

export interface Applicant {
  name: string
  class_name: string
  count: number
}

/** The name shown on the applicants' axis: name and class. */
export const applicantLabel = (a: Applicant) => (a.class_name ? `${a.name}（${a.class_name}）` : a.name)

/** Applicants as horizontal bars, the busiest at the top. */
export function usageOption(applicants: Applicant[], narrow: boolean): EChartsCoreOption {
  const rows = [...applicants].reverse()
  return {
    ...BASE,
    tooltip: { trigger: 'axis', axisPointer: { type: 'shadow' } },
    grid: { left: 8, right: 36, top: 8, bottom: 8, containLabel: true },
    xAxis: { type: 'value', minInterval: 1, splitLine: { lineStyle: { color: PALETTE.border } }, axisLabel: { color: PALETTE.textSecondary } },
    yAxis: {
      type: 'category',
      data: rows.map(applicantLabel),
      axisTick: { show: false },
      axisLine: { lineStyle: { color: PALETTE.border } },
      axisLabel: { color: PALETTE.text, width: narrow ? 110 : 200, overflow: 'truncate' },
    },
    series: [
      {
        name: '借阅次数',
        type: 'bar',
        barMaxWidth: 18,
        label: { show: true, position: 'right', color: PALETTE.text },
        itemStyle: { color: PALETTE.primary, borderRadius: [0, 4, 4, 0] },
        data: rows.map((a) => a.count),
      },
    ],
  }
}
