// The app's typeface travels inside the executable: Noto Sans SC as one variable font
// (every weight from one file per slice), split by unicode range so the web view only
// decodes the slices a page actually shows.
import '@fontsource-variable/noto-sans-sc'
