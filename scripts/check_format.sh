#!/usr/bin/env bash
# The lines the checked-out commit changed against its parent must be as .clang-format writes them; on a fault
# prints the diff clang-format would apply. Older lines are left as they are.
set -euo pipefail
cd "$(dirname "$0")/.."

shallow=$(git rev-parse --is-shallow-repository)
if [ "$shallow" = true ] && ! git rev-parse -q --verify 'HEAD^1' >/dev/null; then
  # A shallow clone cut at this commit: fetch its parent.
  git fetch -q --deepen=1 2>/dev/null || true
fi
if git rev-parse -q --verify 'HEAD^1' >/dev/null; then
  parent=$(git rev-parse 'HEAD^1')
elif [ "$shallow" = true ]; then
  echo "check_format: the parent of $(git rev-parse --short HEAD) is not in this shallow clone and could not be" \
    "fetched; nothing to compare against"
  exit 0
else
  # The first commit: all of its lines are its own, so it is compared with a commit of the empty tree.
  parent=$(git commit-tree -m empty "$(git hash-object -t tree /dev/null)")
fi

# git clang-format 14 exits 0 whether or not it has changes: its diff is the verdict.
if ! out=$(git -c color.ui=never clang-format --diff --extensions c,cc,cpp,h,hpp "$parent" HEAD 2>&1); then
  echo "check_format: git clang-format failed: $out"
  exit 2
fi
if grep -q '^diff --git' <<<"$out"; then
  echo "check_format: lines changed by $(git rev-parse --short HEAD) are not formatted as .clang-format says:"
  echo "$out"
  exit 1
fi
