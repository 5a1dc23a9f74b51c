// Splitting a text line into tokens, in place.
#pragma once

// Like strsep(): returns *cursor as the start of the next token, replaces the
// first character of delims after it by a zero byte and moves *cursor past
// it; when no delimiter follows, *cursor becomes null and the token runs to
// the end of the text. Two delimiters in a row give an empty token. Returns
// null when *cursor (or cursor) is null.
char *nextToken(char **cursor, const char *delims);

// Splits line at blanks, tabs, CR, LF and commas. On entry *count is the
// capacity of tokens; each non-empty token goes into the next element, up to
// that capacity (the rest of the line is then left alone). When the line
// runs out first, a null follows the last token if there is room. On return
// *count is the number of tokens stored. The line is modified in place.
void splitLine(int *count, char **tokens, char *line);
