/*
 * Keeps a set of dots that drift in straight lines, turn round at the edges of an area and are
 * paired up by distance. resize() has to come first with a real area, because it creates the dots;
 * until then step() and forEachLine() have nothing to work on.
 */
#include "app/widgets/particle_network.hpp"

#include <algorithm>
#include <cmath>

namespace tandrel::app {

ParticleNetwork::ParticleNetwork(Settings settings) : settings_(settings) {}

void ParticleNetwork::resize(double width, double height) {
  // Scatters once only; later sizes keep the dots and clamp them into the new area.
  if (particles_.empty() && width > 0 && height > 0) {
    std::uniform_real_distribution<double> unit(0, 1);
    std::uniform_real_distribution<double> angle(0, 2 * M_PI);
    for (std::size_t i = 0; i < settings_.count; ++i) {
      const double speed = settings_.maxSpeed * unit(random_);
      const double direction = angle(random_);
      particles_.push_back({width * unit(random_), height * unit(random_), speed * std::cos(direction),
                            speed * std::sin(direction),
                            settings_.minSize + (settings_.maxSize - settings_.minSize) * unit(random_)});
    }
  }
  width_ = width;
  height_ = height;
  for (auto& p : particles_) {
    p.x = std::clamp(p.x, 0.0, width);
    p.y = std::clamp(p.y, 0.0, height);
  }
}

void ParticleNetwork::step(double frames) {
  for (auto& p : particles_) {
    p.x += p.vx * frames;
    p.y += p.vy * frames;
    // With width 100, a dot at 99.9 moving 0.25 reaches 100.15; it is put back to 100 and leaves
    // at -0.25.
    if (p.x < 0 || p.x > width_) {
      p.vx = -p.vx;
      p.x = std::clamp(p.x, 0.0, width_);
    }
    if (p.y < 0 || p.y > height_) {
      p.vy = -p.vy;
      p.y = std::clamp(p.y, 0.0, height_);
    }
  }
}

void ParticleNetwork::forEachLine(
    const std::function<void(const Particle&, const Particle&, double strength)>& line) const {
  const double limit = settings_.lineDistance;
  for (std::size_t i = 0; i < particles_.size(); ++i) {
    // Starting at i + 1 visits each pair once and no dot with itself. With a limit of 100, a
    // distance of 25 gives strength 0.75.
    for (std::size_t j = i + 1; j < particles_.size(); ++j) {
      const double distance = std::hypot(particles_[i].x - particles_[j].x, particles_[i].y - particles_[j].y);
      if (distance < limit) line(particles_[i], particles_[j], 1 - distance / limit);
    }
  }
}

}  // namespace tandrel::app
