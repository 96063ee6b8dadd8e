#!/usr/bin/env bash
# One definition per name: reads the debug information of the given objects or archives and
# fails when a class, struct, union or enum of one qualified name is defined at two different
# places of the project's sources (src/, tests/, bench/ under the source root). Such a pair
# breaks the one-definition rule once both reach one binary: the linker merges their inline
# members silently. Types in anonymous namespaces and types local to a function are exempt.
#
# Usage: check_odr.sh <source root> <object or archive>...
set -euo pipefail
root=$1
shift
DUMP=${LLVM_DWARFDUMP:-llvm-dwarfdump}
export LC_ALL=C
hits=$(
  for f in "$@"; do
    "$DUMP" --debug-info "$f" 2>/dev/null | awk -v root="$root/" '
      function normalize(path,    parts, n, i, out, k) {
        n = split(path, parts, "/"); k = 0
        for (i = 1; i <= n; i++) {
          if (parts[i] == "" || parts[i] == ".") continue
          if (parts[i] == "..") { if (k > 0) k--; continue }
          out[++k] = parts[i]
        }
        path = ""
        for (i = 1; i <= k; i++) path = path "/" out[i]
        return path
      }
      function flush() {
        # A path below the source root, or below another clone of it (ccache may hand over an
        # object compiled there): the part from src/, tests/ or bench/ on.
        rel = ""
        if (index(file, root) == 1) rel = substr(file, length(root) + 1)
        else if (file !~ /^\/usr\// && match(file, /\/(src|tests|bench)\//)) rel = substr(file, RSTART + 1)
        if (tag != "" && name != "" && !decl && rel ~ /^(src|tests|bench)\//) {
          q = ""; hidden = 0
          for (i = 0; i < depth; i++) {
            if (scope[i] == "(hidden)") hidden = 1
            else if (scope[i] != "") q = q scope[i] "::"
          }
          if (!hidden) print q name "\t" rel ":" line
        }
        tag = ""; name = ""; file = ""; line = ""; decl = 0
      }
      /^0x[0-9a-f]+: *DW_TAG_|^0x[0-9a-f]+: *NULL/ {
        flush()
        match($0, /^0x[0-9a-f]+: */)
        d = int((RLENGTH - 12) / 2)
        if ($2 == "NULL") next
        depth = d
        t = $2
        # Scope of what follows at depth d + 1; filled in when this entry names itself.
        scope[d] = (t == "DW_TAG_subprogram" || t == "DW_TAG_lexical_block") ? "(hidden)" : ""
        pending = (t == "DW_TAG_namespace" || t == "DW_TAG_structure_type" || t == "DW_TAG_class_type" || t == "DW_TAG_union_type")
        if (t == "DW_TAG_namespace") scope[d] = "(hidden)"  # until its name is seen: anonymous
        if (t == "DW_TAG_structure_type" || t == "DW_TAG_class_type" || t == "DW_TAG_union_type" || t == "DW_TAG_enumeration_type") tag = t
        next
      }
      /DW_AT_name\t\(/ {
        n = $0; sub(/.*DW_AT_name\t\("/, "", n); sub(/"\)$/, "", n)
        if (pending) scope[depth] = n
        if (tag != "") name = n
        next
      }
      /DW_AT_decl_file\t\(/ { if (tag == "") next; v = $0; sub(/.*DW_AT_decl_file\t\("/, "", v); sub(/"\)$/, "", v); file = normalize(v); next }
      /DW_AT_decl_line\t\(/ { v = $0; sub(/.*DW_AT_decl_line\t\(/, "", v); sub(/\)$/, "", v); line = v; next }
      /DW_AT_declaration\t\(true\)/ { decl = 1; next }
      END { flush() }'
  done | sort -u | awk -F '\t' '{ n[$1]++; w[$1] = w[$1] "\n    " $2 } END { for (k in n) if (n[k] > 1) print k ":" w[k] }'
)
if [ -n "$hits" ]; then
  echo "One-definition rule: these names are defined in more than one place:"
  echo "$hits"
  exit 1
fi
