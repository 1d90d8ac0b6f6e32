#!/usr/bin/env bash
# The example checker itself: a document whose examples hold passes, and each
# planted fault (a changed output line, a wrong exit status, a block of no
# kind, a command outside a console block, a contents list missing a
# section) fails it, naming the fault.
set -uo pipefail
checker=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/docs"
fails=0

# expect STATUS TEXT DOC: the checker's exit status and a line of its output.
expect() {
  local want=$1 text=$2 out rc
  out=$(python3 "$checker" "$tree" "$tree/docs/t.md" 2>&1)
  rc=$?
  if [[ $rc != "$want" ]] || ! grep -qF -- "$text" <<<"$out"; then
    echo "FAILED: wanted status $want and \"$text\"; got $rc:"
    echo "$out"
    fails=1
  fi
}

good='# T

- [One](#one)
- [Two](#two)

## One

```console
$ printf "a\nb: 12 bytes\nc\n"
a
b: [...] bytes
c
$ echo one; \
  echo two
one
two
$ printf "x\ny\nz\n"
x
[...]
$ false
[exit 1]
```

## Two

```text
shown as it is
```
'
printf '%s' "$good" >"$tree/docs/t.md"
expect 0 "4 examples in 1 documents, 0 problems"

printf '%s' "${good/one
two/one
three}" >"$tree/docs/t.md"
expect 1 "docs/t.md:13: \`echo one;"

printf '%s' "${good/\[exit 1\]/}" >"$tree/docs/t.md"
expect 1 "exited 1 (the document says 0)"

printf '%s' "${good/\`\`\`text/\`\`\`}" >"$tree/docs/t.md"
expect 1 "a fenced block names its kind"

printf '%s\n    build/host/bin/dxe-sim x.json\n' "$good" >"$tree/docs/t.md"
expect 1 "a command outside a console block"

printf '%s' "${good/- \[Two\](#two)/}" >"$tree/docs/t.md"
expect 1 "lacks a link to \"## Two\""

exit $fails
