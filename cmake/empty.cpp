// Keeps the combined library well-formed whatever modules have sources.
