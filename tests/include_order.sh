#!/usr/bin/env bash
# Checks which folder's code includes which:
#   include_order.sh ROOT "GROUP" "GROUP" ...
# The groups of folders come lowest first. A file may include headers of its
# own folder and of folders in earlier groups; never those of a later group
# or of another folder in its own group. Prints every include that breaks
# this.
set -uo pipefail
root=$1
shift

declare -A rank
level=0
order=""
for group in "$@"; do
    order+="${order:+ < }$group"
    for folder in $group; do rank[$folder]=$level; done
    level=$((level + 1))
done

bad=0
complain() {
    echo "$1: includes \"$2\": $3"
    bad=1
}

for folder in "${!rank[@]}"; do
    for file in "$root/$folder"/*.h "$root/$folder"/*.cpp; do
        [[ -e $file ]] || continue
        name=${file#"$root"/}
        while IFS= read -r included; do
            [[ $included == */* ]] || continue
            target=${included%/*}
            [[ $target == "$folder" ]] && continue
            if [[ -z ${rank[$target]+set} ]]; then
                complain "$name" "$included" "$folder/ may include no header of $target/"
            elif (( rank[$target] >= rank[$folder] )); then
                complain "$name" "$included" "$target/ is not below $folder/"
            fi
        done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
    done
done
if ((bad)); then
    echo "The order, lowest first: $order"
    exit 1
fi
echo "Includes follow the order, lowest first: $order"
