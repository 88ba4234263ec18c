// Attachments of any record (the server's file handlers): a record is named by a kind word
// ("specimen", …) and its id; the files are uploaded, listed and fetched through the client.
import { api, type Items, type Progress } from './client'

export interface Attachment {
  id: number
  file_name: string
  /** As recorded at upload ("application/octet-stream" when the browser sent none). */
  content_type: string
  created_at: string
}

export interface Uploaded {
  id: number
  file_name: string
}

/** GET /files: the record's attachments, oldest first. */
export const listFiles = (bizType: string, bizId: number) =>
  api.get<Items<Attachment>>('/files', { biz_type: bizType, biz_id: bizId })

/** POST /files as a multipart form, reporting progress; `signal` cancels it. */
export function uploadFile(
  bizType: string,
  bizId: number,
  file: File,
  onProgress?: (p: Progress) => void,
  signal?: AbortSignal,
) {
  const form = new FormData()
  // The record's fields come before the file, so the server can store the bytes as they arrive.
  form.append('biz_type', bizType)
  form.append('biz_id', String(bizId))
  form.append('file', file, file.name)
  return api.upload<Uploaded>('/files', form, onProgress, { signal })
}

/** GET /files/:id handed to the browser as a download named as listed. */
export const downloadFile = (file: Attachment, onProgress?: (p: Progress) => void) =>
  api.download(`/files/${file.id}`, file.file_name, onProgress)

/** GET /files/:id kept in memory (an image preview or thumbnail); `signal` stops it. */
export const fetchFile = (id: number, onProgress?: (p: Progress) => void, signal?: AbortSignal) =>
  api.fetchBlob(`/files/${id}`, onProgress, { signal })

const IMAGE_NAME = /\.(png|jpe?g|gif|webp|bmp|svg)$/i

/** True for a file the browser can show as an image. */
export function isImage(file: Pick<Attachment, 'file_name' | 'content_type'>): boolean {
  return file.content_type.startsWith('image/') || IMAGE_NAME.test(file.file_name)
}
