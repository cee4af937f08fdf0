# What a picture of the main window (cut out of the screen, no frame) shows,
# read from its pixels: shared by scripts/demo and scripts/screenshot.
#
#   window_state PICTURE   prints "LAMP START": LAMP is the lit lamp (green,
#                          yellow, red or none), START is greyed or enabled.

# How many pixels of the picture have exactly the colour.
pixels_of() { # PICTURE COLOUR
  convert "$1" -alpha off -fill black +opaque "$2" -fill white -opaque "$2" \
    -format '%[fx:round(mean*w*h)]' info:
}

# The lamp's lit light is 16 pixels of pure green, yellow or red; nothing
# else in the window has those colours.
window_lamp() { # PICTURE
  local lit=none name colour
  for name in green yellow red; do
    case $name in green) colour='#00FF00' ;; yellow) colour='#FFFF00' ;; red) colour='#FF0000' ;; esac
    if (($(pixels_of "$1" "$colour") >= 12)); then
      [ "$lit" = none ] || { echo "several"; return; }
      lit=$name
    fi
  done
  echo "$lit"
}

# The lamp picture's top left corner, from its lit light: "X Y".
lamp_origin() { # PICTURE LAMP
  local colour row box
  case $2 in
    green) colour='#00FF00' row=18 ;; yellow) colour='#FFFF00' row=10 ;; red) colour='#FF0000' row=2 ;;
  esac
  box=$(convert "$1" -alpha off -fill black +opaque "$colour" -fill white -opaque "$colour" \
    -format '%@' info:)
  box=${box#*+}
  echo "$((${box%+*} - 6)) $((${box#*+} - row))"
}

# Start's label lies at a fixed place below the lamp, in the start/stop
# column (measured on wxGTK's default theme under Xvfb, where enabled text
# is about 50 and greyed text about 150 at its darkest): its darkest pixel
# tells dark (enabled) from grey (greyed) text. Anything else there means the
# layout is not the one known: "unknown".
START_DY=88
start_state() { # PICTURE LAMP
  local x y darkest
  read -r x y < <(lamp_origin "$1" "$2")
  darkest=$(convert "$1" -crop "200x14+$((x + 20))+$((y + START_DY))" +repage \
    -colorspace gray -format '%[fx:round(minima*255)]' info:)
  if ((darkest < 90)); then
    echo enabled
  elif ((darkest < 200)); then
    echo greyed
  else
    echo unknown
  fi
}

window_state() { # PICTURE
  local lamp
  lamp=$(window_lamp "$1")
  case $lamp in
    green | yellow | red) echo "$lamp $(start_state "$1" "$lamp")" ;;
    *) echo "$lamp unknown" ;;
  esac
}
