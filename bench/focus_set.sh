#!/usr/bin/env bash
# Makes a labelled focus set for bench/focus_evaluation from real photographs shipped in Debian
# packages: every photo sharp as published, then blurred and degraded by focus_evaluation.
#
#   bench/focus_set.sh dev|heldout FOLDER [PROGRAM]
#
# FOLDER is created (under a temporary folder, never inside the repository); the photos and
# their variants stay there. PROGRAM is the focus_evaluation binary (default: build-bench/bin).
# The two halves share no photograph, so figures measured on "heldout" come from photos the
# reviewer was never tuned on.
#
# Licences, as recorded in each package's copyright file:
#   mate-backgrounds (nature/*): GPL-2+;  plasma-workspace-wallpapers: GPL-2+;
#   lomiri-wallpapers-16.04/-20.04: CC-BY-4.0 or CC-BY-SA-4.0 (photographer in the file name);
#   python3-skimage data: public domain or CC0 (astronaut, camera, chelsea, coffee, rocket);
#   opencv-doc samples: Apache-2.0 AND BSD-3-Clause (the package's blanket licence).
set -euo pipefail

half=${1:?dev or heldout}
folder=${2:?folder for the set}
root=$(cd "$(dirname "$0")/.." && pwd)
program=${3:-$root/build-bench/bin/focus_evaluation}

# Package, path inside it, and the half the photo belongs to. (mate-backgrounds' Storm.jpg is
# left out: it is a panned shot, blurred by movement on purpose, so "sharp" would be wrong.)
PHOTOS=(
  "mate-backgrounds usr/share/backgrounds/mate/nature/Aqua.jpg dev"
  "mate-backgrounds usr/share/backgrounds/mate/nature/Blinds.jpg heldout"
  "mate-backgrounds usr/share/backgrounds/mate/nature/Dune.jpg dev"
  "mate-backgrounds usr/share/backgrounds/mate/nature/FreshFlower.jpg heldout"
  "mate-backgrounds usr/share/backgrounds/mate/nature/Garden.jpg dev"
  "mate-backgrounds usr/share/backgrounds/mate/nature/GreenMeadow.jpg heldout"
  "mate-backgrounds usr/share/backgrounds/mate/nature/LadyBird.jpg dev"
  "mate-backgrounds usr/share/backgrounds/mate/nature/RainDrops.jpg heldout"
  "mate-backgrounds usr/share/backgrounds/mate/nature/TwoWings.jpg heldout"
  "mate-backgrounds usr/share/backgrounds/mate/nature/Wood.jpg dev"
  "mate-backgrounds usr/share/backgrounds/mate/nature/YellowFlower.jpg heldout"
  "plasma-workspace-wallpapers usr/share/wallpapers/BytheWater/contents/images/2560x1600.jpg dev"
  "plasma-workspace-wallpapers usr/share/wallpapers/ColdRipple/contents/images/2560x1600.jpg heldout"
  "plasma-workspace-wallpapers usr/share/wallpapers/ColorfulCups/contents/images/2560x1600.jpg dev"
  "plasma-workspace-wallpapers usr/share/wallpapers/DarkestHour/contents/images/2560x1600.jpg heldout"
  "plasma-workspace-wallpapers usr/share/wallpapers/EveningGlow/contents/images/2560x1600.jpg dev"
  "plasma-workspace-wallpapers usr/share/wallpapers/FallenLeaf/contents/images/2560x1600.jpg heldout"
  "plasma-workspace-wallpapers usr/share/wallpapers/Grey/contents/images/2560x1600.jpg dev"
  "plasma-workspace-wallpapers usr/share/wallpapers/Kite/contents/images/2560x1600.jpg heldout"
  "plasma-workspace-wallpapers usr/share/wallpapers/OneStandsOut/contents/images/2560x1600.jpg dev"
  "plasma-workspace-wallpapers usr/share/wallpapers/Path/contents/images/2560x1600.jpg heldout"
  "plasma-workspace-wallpapers usr/share/wallpapers/summer_1am/contents/images/2560x1600.jpg dev"
  "lomiri-wallpapers-16.04 usr/share/backgrounds/Bridge_by_Sander_Klootwijk.jpg heldout"
  "lomiri-wallpapers-16.04 usr/share/backgrounds/Dragonfly_by_Bolly.jpg dev"
  "lomiri-wallpapers-16.04 usr/share/backgrounds/Picture_0B_by_freespace.jpg heldout"
  "lomiri-wallpapers-16.04 usr/share/backgrounds/Picture_1A_by_freespace.jpg dev"
  "lomiri-wallpapers-16.04 usr/share/backgrounds/Wine_by_Jakkub_Mede.jpg heldout"
  "lomiri-wallpapers-16.04 usr/share/backgrounds/aitzgorri_by_Aitzol_Berasategi.jpg dev"
  "lomiri-wallpapers-16.04 usr/share/backgrounds/free_by_Peter_Nerlich.jpg heldout"
  "lomiri-wallpapers-16.04 usr/share/backgrounds/friends_by_Aitzol_Berasategi.jpg dev"
  "lomiri-wallpapers-16.04 usr/share/backgrounds/greentock_by_Peter_Nerlich.jpg heldout"
  "lomiri-wallpapers-16.04 usr/share/backgrounds/life_by_Aitzol_Berasategi.jpg dev"
  "lomiri-wallpapers-16.04 usr/share/backgrounds/picosdeeuropa_by_Aitzol_Berasategi.jpg heldout"
  "lomiri-wallpapers-16.04 usr/share/backgrounds/seeding_by_Clements_Engelhardt.jpg dev"
  "lomiri-wallpapers-16.04 usr/share/backgrounds/sunset_by_Aitzol_Berasategi.jpg heldout"
  "lomiri-wallpapers-20.04 usr/share/backgrounds/Kleiber_by_Lukas_Baubkus.jpg dev"
  "python3-skimage usr/lib/python3/dist-packages/skimage/data/astronaut.png heldout"
  "python3-skimage usr/lib/python3/dist-packages/skimage/data/camera.png dev"
  "python3-skimage usr/lib/python3/dist-packages/skimage/data/chelsea.png heldout"
  "python3-skimage usr/lib/python3/dist-packages/skimage/data/coffee.png dev"
  "python3-skimage usr/lib/python3/dist-packages/skimage/data/rocket.jpg heldout"
  "opencv-doc usr/share/doc/opencv-doc/examples/data/basketball1.png dev"
  "opencv-doc usr/share/doc/opencv-doc/examples/data/fruits.jpg heldout"
  "opencv-doc usr/share/doc/opencv-doc/examples/data/building.jpg dev"
)

[[ "$half" == dev || "$half" == heldout ]] || { echo "the half is dev or heldout" >&2; exit 2; }
[[ -x "$program" ]] || { echo "build focus_evaluation first (-DOMBRIEL_BENCH=ON)" >&2; exit 2; }
mkdir -p "$folder/sources"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

packages=$(printf '%s\n' "${PHOTOS[@]}" | awk -v half="$half" '$3 == half {print $1}' | sort -u)
(cd "$work" && apt-get download $packages >/dev/null)
for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$work/tree"; done

for entry in "${PHOTOS[@]}"; do
  read -r package path which <<<"$entry"
  [[ "$which" == "$half" ]] || continue
  name=$(basename "$path")
  # The plasma wallpapers all carry the same file name; the folder names the photo.
  [[ "$package" == plasma-workspace-wallpapers ]] && name="$(echo "$path" | cut -d/ -f4).jpg"
  cp "$work/tree/$path" "$folder/sources/$name"
done

"$program" make "$folder/sources" "$folder"
