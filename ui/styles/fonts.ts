// The app's typeface travels inside the executable: four weights of Noto Sans SC, split
// by unicode range so the web view only decodes the slices a page actually shows.
import '@fontsource/noto-sans-sc/400.css'
import '@fontsource/noto-sans-sc/500.css'
import '@fontsource/noto-sans-sc/600.css'
import '@fontsource/noto-sans-sc/700.css'
