// The grid's icons, drawn as mask icons: a row repeats about 25 of them.
import { BookmarkPlus, Copy, FileText, LoaderCircle, Play, Plus, Share2, Square, Trash2, Upload, X } from 'lucide-vue-next'
import { maskIcon } from '@/components/ui/mask-icon'

export const gridIcons = {
  addModule: maskIcon(Plus, 13),
  clear: maskIcon(X, 11),
  copy: maskIcon(Copy, 14),
  document: maskIcon(FileText, 16),
  going: maskIcon(LoaderCircle, 12),
  run: maskIcon(Play, 13),
  saveTemplate: maskIcon(BookmarkPlus, 14),
  share: maskIcon(Share2, 14),
  stop: maskIcon(Square, 12),
  trash: maskIcon(Trash2, 14),
  upload: maskIcon(Upload, 15),
}
